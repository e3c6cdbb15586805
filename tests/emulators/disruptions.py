"""Ways for an emulator to deliver an answer badly, shared by both emulators.

A disruption either replaces the answer or spoils the delivery of the real one:

- "stall": accept the request and never answer (until the emulator stops).
- "reset": read the request, then drop the connection with a TCP reset (SO_LINGER 0).
- "reset-in-body": send the head and half of the real body, then reset.
- "malformed-json": a 200 labelled application/json whose body is broken JSON.
- "truncated": the real head (Content-Length of the whole body), half the body, then close.
- "trickle": the real answer, one byte every `interval` seconds.
- "huge": a 200 application/json of `size` bytes, with its Content-Length.
- "endless": a 200 application/json without length that streams until the client leaves.

Standard library only; `handler` is a BaseHTTPRequestHandler.
"""

import socket
import struct

DISRUPTIONS = (
    "stall", "reset", "reset-in-body", "malformed-json", "truncated", "trickle", "huge",
    "endless",
)
# The real answer is built first and then delivered badly.
SPOILING = frozenset(("reset-in-body", "truncated", "trickle"))

MALFORMED_JSON = b'{"code": "090001", "data": [["8.40.1"]],, "message": "Statement executed'
_FILL = b" " * 65536


class Disruption:
    def __init__(self, how, times, size=None, interval=None):
        if how not in DISRUPTIONS:
            raise ValueError(f"how must be one of {DISRUPTIONS}")
        self.how = how
        self.times = times
        self.size = 32 * 1024 * 1024 if size is None else int(size)
        self.interval = 0.25 if interval is None else float(interval)

    def __repr__(self):
        return f"<disruption {self.how} x{self.times}>"


def replace(handler, disruption, stopping):
    """Deliver a disruption that replaces the answer."""
    how = disruption.how
    if how == "stall":
        stopping.wait()
        handler.close_connection = True
    elif how == "reset":
        reset(handler)
    elif how == "malformed-json":
        _head(handler, 200, "application/json", len(MALFORMED_JSON))
        _write(handler, MALFORMED_JSON)
    elif how == "huge":
        _head(handler, 200, "application/json", disruption.size)
        _stream(handler, stopping, disruption.size)
    elif how == "endless":
        handler.close_connection = True
        _head(handler, 200, "application/json", None)
        _stream(handler, stopping, None)
    else:
        raise ValueError(f"{how} spoils a real answer; use spoil()")


def spoil(handler, disruption, stopping, status, content_type, data):
    """Deliver the real answer (`status`, `content_type`, `data` bytes) badly."""
    how = disruption.how
    if not _head(handler, status, content_type, len(data)):
        return
    half = data[: len(data) // 2]
    if how == "truncated":
        _write(handler, half)
        handler.close_connection = True
    elif how == "reset-in-body":
        if _write(handler, half):
            _flush(handler)
        reset(handler)
    elif how == "trickle":
        for index in range(len(data)):
            if stopping.wait(disruption.interval) or not _write(handler, data[index:index + 1]):
                handler.close_connection = True
                return
    else:
        raise ValueError(f"{how} replaces the answer; use replace()")


def reset(handler):
    """Drop the connection so that the peer sees a reset rather than an orderly close."""
    handler.close_connection = True
    connection = handler.connection
    try:
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    # The socket is closed only when the reader made from it is closed too.
    try:
        handler.rfile.close()
    except OSError:
        pass
    try:
        connection.close()
    except OSError:
        pass


def _head(handler, status, content_type, length):
    try:
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        if length is None:
            handler.send_header("Connection", "close")
        else:
            handler.send_header("Content-Length", str(length))
        handler.end_headers()
        _flush(handler)
        return True
    except (OSError, ValueError):
        handler.close_connection = True
        return False


def _write(handler, data):
    try:
        handler.wfile.write(data)
        return True
    except (OSError, ValueError):
        handler.close_connection = True
        return False


def _flush(handler):
    try:
        handler.wfile.flush()
    except (OSError, ValueError):
        handler.close_connection = True


def _stream(handler, stopping, size):
    """Write `size` bytes (None: without end) until the client goes away or the emulator
    stops."""
    written = 0
    if not _write(handler, b'{"data": ['):
        return
    written += len(b'{"data": [')
    while not stopping.is_set() and (size is None or written < size):
        chunk = _FILL if size is None else _FILL[: min(len(_FILL), size - written)]
        if not _write(handler, chunk):
            return
        written += len(chunk)
