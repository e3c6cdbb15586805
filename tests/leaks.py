"""What no output of qor may hold, and the secrets a run sends to the emulators."""

import re

# Shapes of secrets: PEM blocks, JWTs (key-pair tokens and assertions), Salesforce access
# tokens ("<org id>!<opaque>").
SECRET_SHAPES = re.compile(
    r"PRIVATE KEY|eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}|00D[A-Za-z0-9]{12,15}!"
)


def sent_secrets(*emulators):
    """Bearer tokens, assertions and client secrets that the emulators received so far."""
    found = set()
    for emulator in emulators:
        for request in list(emulator.requests):
            for name, value in request.headers.items():
                if name.lower() == "authorization" and value.startswith("Bearer "):
                    found.add(value[len("Bearer "):])
            form = getattr(request, "form", None) or {}
            found.update(form[key] for key in ("assertion", "client_secret") if form.get(key))
    return found


def private_key_lines(pem):
    """The base64 body lines of a PEM text (bytes or str)."""
    if isinstance(pem, bytes):
        pem = pem.decode("ascii")
    return {line for line in pem.splitlines() if line and not line.startswith("-----")}
