"""Test-wide set-up: the package is imported from src/, where `make build` puts the module;
fixtures for a private connections file, never the user's own."""

import os
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(TESTS), "src")

for path in (SRC, TESTS):
    if path not in sys.path:
        sys.path.insert(0, path)

from stores import toml_table  # noqa: E402  (needs TESTS on sys.path)


@pytest.fixture
def isolated_home(monkeypatch, tmp_path):
    """Keep the test away from the user's ~/.qor and from connection variables."""
    monkeypatch.delenv("QOR_CONNECTIONS_FILE", raising=False)
    monkeypatch.delenv("QOR_HOME", raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def write_store(monkeypatch, tmp_path):
    """Write a connections file (mode 0600 unless told otherwise), point QOR_CONNECTIONS_FILE
    at it and return its path. `content` is TOML text or a list of (name, values) pairs."""

    def write(content, mode=0o600, name="connections.toml"):
        if not isinstance(content, str):
            content = "\n".join(toml_table(table, values) for table, values in content)
        path = tmp_path / name
        path.write_text(content, encoding="utf-8")
        os.chmod(str(path), mode)
        monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(path))
        return path

    return write
