"""Errors raised by the user connection services.

Every text says what failed, against which connection, account, org or file, and what to
try. No text ever holds a secret (token, password, passphrase, client secret, assertion,
private key), nor a URL or header that carries one.
"""


class QorConnectionError(Exception):
    """Base of every error raised by the user connection services."""


class ConfigurationError(QorConnectionError):
    """A saved connection is incomplete or inconsistent, or a file it names is unusable
    (missing key, unreadable key file, wrong passphrase)."""


class StoreError(ConfigurationError):
    """The connections file itself cannot be used: unreadable, invalid TOML, unsafe
    permissions or owner, or a malformed table."""


class NetworkError(QorConnectionError):
    """A request could not be completed: name resolution, refused connection, TLS or
    time-out."""


class SignInError(QorConnectionError):
    """The service refused the credentials."""


class SQLError(QorConnectionError):
    """A statement reached the warehouse and failed there."""


class ServiceUnavailableError(QorConnectionError):
    """The service stayed busy or failing until the retries or the deadline ran out."""
