"""What the services share about the network: which hosts may be spoken to in plain HTTP,
what a failed connection came down to, and how much of an answer is read."""

import ipaddress
import threading
import time


def is_loopback(host):
    """True for localhost and loopback addresses, the only hosts that may be reached over
    plain http (local emulators); everything else must use https."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


_RESOLUTION_TEXTS = (
    "Name or service not known",
    "Temporary failure in name resolution",
    "nodename nor servname",
    "getaddrinfo failed",
    "No address associated with hostname",
)
_REFUSED_TEXTS = ("Connection refused", "Errno 111")
_RESET_TEXTS = ("Connection reset", "Errno 104")


def connection_failure_kind(error):
    """'resolve', 'refused', 'reset' or None, from the chain of causes under a requests
    error.

    urllib3 wraps the socket error several levels deep, in causes, contexts, `reason` and
    arguments; older versions keep only its text."""
    import socket

    reset = False
    for current in _error_chain(error):
        if isinstance(current, socket.gaierror) or type(current).__name__ == "NameResolutionError":
            return "resolve"
        if isinstance(current, ConnectionRefusedError):
            return "refused"
        text = str(current)
        if any(marker in text for marker in _RESOLUTION_TEXTS):
            return "resolve"
        if any(marker in text for marker in _REFUSED_TEXTS):
            return "refused"
        reset = reset or isinstance(current, ConnectionResetError) or any(
            marker in text for marker in _RESET_TEXTS
        )
    return "reset" if reset else None


def _error_chain(error):
    """`error` and every error under it, each once: urllib3 wraps the socket or TLS error
    several levels deep, in arguments, `reason`, causes and contexts."""
    seen = set()
    pending = [error]
    while pending:
        current = pending.pop()
        if not isinstance(current, BaseException) or id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        pending.extend(arg for arg in current.args if isinstance(arg, BaseException))
        pending.extend((getattr(current, "reason", None), current.__cause__, current.__context__))


# OpenSSL verification codes, as in ssl.SSLCertVerificationError.verify_code.
_HOST_MISMATCH_CODES = frozenset((62, 64))
_UNTRUSTED_CODES = frozenset((18, 19, 20, 21, 27))
_EXPIRED_CODES = frozenset((9, 10))


def certificate_problem(error):
    """What was wrong with the server's certificate, in words for an error text, from the
    chain of causes under a requests SSLError; None when the failure was not the certificate
    check (e.g. a handshake failure). Only OpenSSL's classification is used, never the
    request."""
    import ssl

    found = None
    for current in _error_chain(error):
        code = getattr(current, "verify_code", None) if isinstance(current, ssl.SSLError) else None
        text = str(current)
        # urllib3 1.26 checks the host name itself and says "hostname ... doesn't match".
        if code in _HOST_MISMATCH_CODES or "doesn't match" in text or "mismatch" in text.lower():
            return "the certificate is not valid for this host name"
        if code in _EXPIRED_CODES or "certificate has expired" in text or "not yet valid" in text:
            found = "the certificate has expired or is not yet valid"
        elif code in _UNTRUSTED_CODES or "self signed" in text or "self-signed" in text or (
            "unable to get local issuer" in text
        ):
            found = found or "the certificate is not signed by a trusted certificate authority"
        elif "certificate verify failed" in text:
            found = found or "the certificate could not be verified"
    return found


class BodyError(Exception):
    """The body of an answer was not read whole. `kind`: "too large", "cut off",
    "too slow" (the overall deadline passed), "timed out" (no byte within the read time
    limit) or "dropped"; `detail`: a short text for messages."""

    def __init__(self, kind, detail):
        super().__init__(detail)
        self.kind = kind
        self.detail = detail


_CHUNK = 65536
_BODY_GRACE = 1.0


def read_body(response, limit, deadline):
    """Read the body of a `requests` response opened with stream=True: at most `limit`
    decoded bytes, and finished by `deadline` (a time.monotonic value). The body is kept as
    the response's content, so `response.json()` works as after a plain request.

    The HTTP client's read time limit applies to each read only: a server that trickles
    bytes, or streams without end, would otherwise hold the caller (and its memory) forever.
    Raises BodyError; the response is closed then."""
    import requests

    if not isinstance(response, requests.Response) or response._content_consumed:
        return
    declared = _declared_length(response)
    if declared is not None and declared > limit:
        response.close()
        raise BodyError("too large", f"a body of {declared} bytes, over the limit of {_size(limit)}")
    # An answer whose head came just in time still gets a moment for its body.
    remaining = max(deadline - time.monotonic(), _BODY_GRACE)
    state = {"done": False, "cut": False}
    lock = threading.Lock()

    def cut():
        # Unblocks the read: a shut-down socket reads as the end of the answer.
        with lock:
            if state["done"]:
                return
            state["cut"] = True
        sock = getattr(getattr(response.raw, "_connection", None), "sock", None)
        if sock is not None:
            try:
                import socket

                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    watchdog = threading.Timer(remaining, cut)
    watchdog.daemon = True
    watchdog.start()
    chunks = []
    size = 0
    try:
        try:
            for chunk in response.iter_content(_CHUNK):
                size += len(chunk)
                if size > limit:
                    raise BodyError("too large", f"a body over the limit of {_size(limit)}")
                chunks.append(chunk)
        except requests.exceptions.RequestException as error:
            if state["cut"]:
                raise BodyError("too slow", "an answer that was not complete in time") from None
            if isinstance(error, (requests.exceptions.ChunkedEncodingError,
                                  requests.exceptions.ContentDecodingError)):
                raise BodyError("cut off", "an answer that was cut off") from None
            if _timed_out(error):
                raise BodyError("timed out", "an answer that stopped arriving") from None
            raise BodyError("dropped", "an answer whose connection was dropped") from None
    except BodyError:
        with lock:
            state["done"] = True
        response.close()
        raise
    finally:
        watchdog.cancel()
    with lock:
        state["done"] = True
        was_cut = state["cut"]
    if was_cut:
        response.close()
        raise BodyError("too slow", "an answer that was not complete in time")
    if declared is not None and size < declared and not response.headers.get("Content-Encoding"):
        # urllib3 before 2.0 takes a short body as it comes.
        response.close()
        raise BodyError("cut off", f"an answer that was cut off ({size} of {declared} bytes)")
    response._content = b"".join(chunks)
    response._content_consumed = True


def _declared_length(response):
    try:
        value = int(response.headers.get("Content-Length", ""))
    except ValueError:
        return None
    return value if value >= 0 else None


def _timed_out(error):
    import socket

    return any("Timeout" in type(current).__name__ or isinstance(current, (TimeoutError, socket.timeout))
               for current in _error_chain(error))


def _size(limit):
    return f"{limit // (1024 * 1024)} MiB" if limit >= 1024 * 1024 else f"{limit} bytes"
