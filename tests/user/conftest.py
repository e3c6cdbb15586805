"""Fixtures of the user connection service tests: a private connections file per test."""

import os
import sys

import pytest

_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The package lives under src/ and the emulators under tests/; make both importable even when
# this directory is run on its own.
for _path in (os.path.join(os.path.dirname(_TESTS), "src"), _TESTS):
    if _path not in sys.path:
        sys.path.insert(0, _path)


@pytest.fixture(autouse=True)
def _no_real_store(monkeypatch, tmp_path):
    """Keep every test away from the user's own ~/.qor and connection variables."""
    monkeypatch.delenv("QOR_CONNECTIONS_FILE", raising=False)
    monkeypatch.delenv("QOR_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))


@pytest.fixture
def write_store(monkeypatch, tmp_path):
    """Write a connections file (mode 0600 unless told otherwise) and point
    QOR_CONNECTIONS_FILE at it; returns its path."""

    def write(text, mode=0o600, name="connections.toml"):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        os.chmod(str(path), mode)
        monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(path))
        return path

    return write
