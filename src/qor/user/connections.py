"""The store of saved connections: one TOML file, one top-level table per connection.

The file is opened once per call and its permissions are checked on the open descriptor, so
what is checked is what is read. Error texts name the file and, where useful, a connection
or key name, but never a value from the file: a value may be a secret.
"""

import os
import pathlib
import re
import stat

from ._secrets import SECRET_KEYS
from .errors import StoreError

DEFAULT_CONNECTION_TYPE = "snowflake"

# Parser reasons that are fixed texts. Others interpolate characters or keys of the document,
# so only the position is reported for them.
_FIXED_TOML_REASONS = frozenset((
    "Invalid statement",
    "Expected newline or end of document after a statement",
    "Cannot overwrite a value",
    "Expected ']' at the end of a table declaration",
    "Expected ']]' at the end of an array declaration",
    "Expected '=' after a key in a key/value pair",
    "Invalid initial character for a key part",
    "Unclosed array",
    "Unclosed inline table",
    "Unescaped '\\' in a string",
    "Invalid hex value",
    "Escaped character is not a Unicode scalar value",
    "Unterminated string",
    "Invalid date or datetime",
    "Invalid value",
))

_POSITION = re.compile(r"\(at line (\d+), column (\d+)\)\s*$")
_END_OF_DOCUMENT = re.compile(r"\(at end of document\)\s*$")


def connections_path():
    """Path of the connections file: `$QOR_CONNECTIONS_FILE`, else
    `$QOR_HOME/connections.toml`, else `~/.qor/connections.toml`."""
    explicit = os.environ.get("QOR_CONNECTIONS_FILE")
    if explicit:
        return pathlib.Path(explicit).expanduser()
    home = os.environ.get("QOR_HOME")
    if home:
        return pathlib.Path(home).expanduser() / "connections.toml"
    return pathlib.Path("~/.qor/connections.toml").expanduser()


def load_connection(name):
    """Return a new dict of the saved connection `name`, or None when the file does not exist
    or holds no connection of that name. The record is returned as stored."""
    if not isinstance(name, str):
        raise TypeError("connection name must be text, not " + type(name).__name__)
    connections = _read_store()
    if connections is None:
        return None
    record = connections.get(name)
    if record is None:
        return None
    return dict(record)


def list_connections():
    """Return `(name, connection_type)` for every saved connection, in file order; the type
    defaults to "snowflake". An absent file gives an empty list."""
    connections = _read_store()
    if connections is None:
        return []
    path = connections_path()
    listed = []
    for name, record in connections.items():
        connection_type = record.get("connection_type", DEFAULT_CONNECTION_TYPE)
        if not isinstance(connection_type, str):
            raise StoreError(
                f"Connections file {path}: 'connection_type' of connection '{name}' must be "
                f"text, e.g. connection_type = \"snowflake\"."
            )
        listed.append((name, connection_type))
    return listed


def _read_store():
    """Read, check and parse the connections file; None when it does not exist."""
    path = connections_path()
    flags = os.O_RDONLY | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NONBLOCK", 0)
    try:
        descriptor = os.open(str(path), flags)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise StoreError(
            f"Cannot read connections file {path}: {error.strerror or type(error).__name__}. "
            f"Check that it is a file you can read."
        ) from None
    try:
        status = os.fstat(descriptor)
        _check_file_status(path, status)
        data = _read_all(path, descriptor)
    finally:
        os.close(descriptor)

    connections = _parse(path, data)
    for name, value in connections.items():
        if not isinstance(value, dict):
            raise StoreError(
                f"Connections file {path}: top-level key '{name}' is not a table. Each saved "
                f"connection is a table, e.g. [{_table_header_name(name)}] followed by its keys."
            )
    if status.st_mode & (stat.S_IRGRP | stat.S_IROTH):
        secret = _first_inline_secret(connections)
        if secret is not None:
            connection_name, key = secret
            raise StoreError(
                f"Connections file {path} is readable by group or others and holds an inline "
                f"secret ('{key}' of connection '{connection_name}'); refused. Run: chmod 600 "
                f"{path} (or store the secret as '{key}_env' naming an environment variable)."
            )
    return connections


def _check_file_status(path, status):
    if not stat.S_ISREG(status.st_mode):
        raise StoreError(f"Connections file {path} is not a regular file.")
    if hasattr(os, "getuid"):
        caller = os.getuid()
        if status.st_uid not in (caller, 0):
            raise StoreError(
                f"Connections file {path} is owned by user id {status.st_uid}, not by you "
                f"(user id {caller}) or root; refused. Take it over with: chown {caller} {path} "
                f"&& chmod 600 {path}"
            )
    if status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise StoreError(
            f"Connections file {path} is writable by group or others; refused. "
            f"Run: chmod 600 {path}"
        )


def _read_all(path, descriptor):
    chunks = []
    try:
        while True:
            chunk = os.read(descriptor, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    except OSError as error:
        raise StoreError(
            f"Cannot read connections file {path}: {error.strerror or type(error).__name__}."
        ) from None
    return b"".join(chunks)


def _parse(path, data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise StoreError(
            f"Connections file {path} is not valid UTF-8 (line {line}); save it as UTF-8."
        ) from None
    try:
        import tomllib as toml_parser
    except ImportError:
        import tomli as toml_parser
    try:
        return toml_parser.loads(text)
    except toml_parser.TOMLDecodeError as error:
        message = _toml_error_text(path, text, error)
    raise StoreError(message)


def _toml_error_text(path, text, error):
    """Build the message from the parser's position only (its own text may quote the file)."""
    raw = str(error)
    line = getattr(error, "lineno", None)
    column = getattr(error, "colno", None)
    at_end = _END_OF_DOCUMENT.search(raw) is not None
    if line is None or column is None:
        match = _POSITION.search(raw)
        if match:
            line, column = int(match.group(1)), int(match.group(2))
        elif at_end:
            line = text.count("\n") + 1
            column = len(text) - (text.rfind("\n") + 1) + 1
    reason = getattr(error, "msg", None)
    if not isinstance(reason, str):
        reason = _POSITION.sub("", _END_OF_DOCUMENT.sub("", raw)).strip()
    detail = f": {reason}" if reason in _FIXED_TOML_REASONS else ""
    if at_end:
        where = f"at the end of the file (line {line}, column {column})" if line else "at the end of the file"
    elif line:
        where = f"at line {line}, column {column}"
    else:
        where = "at an unknown position"
    return f"Connections file {path} is not valid TOML {where}{detail}. Fix the file and retry."


def _first_inline_secret(connections):
    """(connection name, key) of the first secret stored inline in any table, or None."""
    for name, record in connections.items():
        key = _inline_secret_key(record)
        if key is not None:
            return name, key
    return None


def _inline_secret_key(table):
    for key, value in table.items():
        if key in SECRET_KEYS:
            return key
        if isinstance(value, dict):
            found = _inline_secret_key(value)
            if found is not None:
                return found
        elif isinstance(value, list):
            for item in value:
                if isinstance(item, dict):
                    found = _inline_secret_key(item)
                    if found is not None:
                        return found
    return None


def _table_header_name(name):
    if re.fullmatch(r"[A-Za-z0-9_-]+", name):
        return name
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
