"""What the services share about the network: which hosts may be spoken to in plain HTTP,
and what a failed connection came down to."""

import ipaddress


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


def connection_failure_kind(error):
    """'resolve', 'refused' or None, from the chain of causes under a requests error.

    urllib3 wraps the socket error several levels deep, in causes, contexts, `reason` and
    arguments; older versions keep only its text."""
    import socket

    seen = set()
    pending = [error]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        if isinstance(current, socket.gaierror) or type(current).__name__ == "NameResolutionError":
            return "resolve"
        if isinstance(current, ConnectionRefusedError):
            return "refused"
        if isinstance(current, BaseException):
            text = str(current)
            if any(marker in text for marker in _RESOLUTION_TEXTS):
                return "resolve"
            if any(marker in text for marker in _REFUSED_TEXTS):
                return "refused"
            pending.extend(arg for arg in current.args if isinstance(arg, BaseException))
            pending.extend((getattr(current, "reason", None), current.__cause__, current.__context__))
    return None
