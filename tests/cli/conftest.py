"""Fixtures of the command-line tests: a private connections file, never the user's own."""

import json
import os

import pytest


@pytest.fixture
def isolated_home(monkeypatch, tmp_path):
    """Keep the test away from the user's ~/.qor and from connection variables."""
    monkeypatch.delenv("QOR_CONNECTIONS_FILE", raising=False)
    monkeypatch.delenv("QOR_HOME", raising=False)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


def toml_table(name, values):
    """One TOML table; strings are written as JSON strings, which TOML reads the same."""
    lines = ["[%s]" % json.dumps(name)]
    for key, value in values.items():
        if isinstance(value, bool):
            lines.append("%s = %s" % (key, "true" if value else "false"))
        elif isinstance(value, (int, float)):
            lines.append("%s = %r" % (key, value))
        else:
            lines.append("%s = %s" % (key, json.dumps(value)))
    return "\n".join(lines) + "\n"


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
