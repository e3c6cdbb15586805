"""Snowflake sessions over the SQL API v2.

    session = create_session(connection_name="warehouse")   # checks the record, mints the JWT
    rows = session.sql("SELECT CURRENT_VERSION()").collect()  # [("8.40.1",)]
    session.close()

There is no sign-in request: the credential travels with every statement as a bearer token,
so a refused credential shows at the first statement. `requests`, `jwt` and `cryptography`
are imported only when they are needed, so importing this module stays cheap.
"""

import base64
import hashlib
import math
import random
import re
import time
from urllib.parse import quote

from qor import __version__
from qor.user import _network, _secrets, connections
from qor.user.errors import (
    ConfigurationError,
    NetworkError,
    QorConnectionError,
    ServiceUnavailableError,
    SignInError,
    SQLError,
)

DEFAULT_PORT = 443
DEFAULT_PROTOCOL = "https"
DEFAULT_CONNECT_TIMEOUT = 10
DEFAULT_STATEMENT_TIMEOUT = 60

KEYPAIR = "SNOWFLAKE_JWT"
PAT = "PROGRAMMATIC_ACCESS_TOKEN"
OAUTH = "OAUTH"
_TOKEN_TYPES = {KEYPAIR: "KEYPAIR_JWT", PAT: "PROGRAMMATIC_ACCESS_TOKEN", OAUTH: "OAUTH"}
_PASSWORD_AUTHENTICATORS = frozenset(("SNOWFLAKE", "USERNAME_PASSWORD_MFA", "PASSWORD"))

JWT_LIFETIME = 59 * 60
# A session that outlives this is given a fresh JWT before its next request.
_JWT_RENEW_AFTER = 50 * 60

_RETRY_STATUSES = frozenset((429, 500, 502, 503, 504))
# After these the statement may have started, so the resend asks the server to run it again
# under the same request id rather than treat it as a duplicate.
_RESEND_AS_RETRY = frozenset((500, 502))
_BACKOFF_BASE = 0.25
_BACKOFF_CAP = 8.0
_POLL_FIRST = 0.1
_POLL_CAP = 1.0
_MESSAGE_LIMIT = 500
# Larger than any result partition the service sends; a bigger answer is not Snowflake's.
_ANSWER_LIMIT = 64 * 1024 * 1024

_ACCOUNT_PATTERN = re.compile(r"[A-Za-z0-9_.-]+")
_HOST_PATTERN = re.compile(r"[A-Za-z0-9_.-]+|\[?[0-9A-Fa-f:.]+\]?")
_TOKEN_PATTERN = re.compile(r"[\x21-\x7e]+")

_sleep = time.sleep
_monotonic = time.monotonic


def create_session(connection_name):
    """Open a session for the saved Snowflake connection `connection_name`.

    The record is checked and the credential prepared here (key read and decrypted, JWT
    minted) without any request."""
    record = connections.load_connection(connection_name)
    if record is None:
        raise ConfigurationError(
            f"No saved connection named '{connection_name}' in {_store_path()}; add a table "
            f"for it there."
        )
    return Session(connection_name, record)


def jwt_account_name(account):
    """The account part of the key-pair JWT claims: the identifier up to its first "."
    (up to its first "-" for a ".global" identifier), upper-cased."""
    if ".global" in account and "-" in account:
        account = account.partition("-")[0]
    else:
        account = account.partition(".")[0]
    return account.upper()


def public_key_fingerprint(public_key):
    """"SHA256:" and the standard base64 of the SHA-256 of the key's DER SubjectPublicKeyInfo,
    as Snowflake shows it in RSA_PUBLIC_KEY_FP."""
    from cryptography.hazmat.primitives import serialization

    der = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode("ascii")


def _store_path():
    try:
        return connections.connections_path()
    except Exception:
        return "the connections file"


class _Settings:
    """The checked settings of one record."""

    def __init__(self, connection_name, record):
        self.connection_name = connection_name
        name = connection_name
        if not isinstance(record, dict):
            raise ConfigurationError(f"Connection '{name}' is not a table of settings.")

        connection_type = record.get("connection_type", "snowflake")
        if not isinstance(connection_type, str) or connection_type.lower() != "snowflake":
            raise ConfigurationError(
                f"Connection '{name}' is not a Snowflake connection (connection_type = "
                f"{connection_type!r}); a Snowflake session needs connection_type = \"snowflake\"."
            )

        self.account = _optional_text(record, "account", name)
        self.user = _optional_text(record, "user", name)
        if self.account is not None and not _ACCOUNT_PATTERN.fullmatch(self.account):
            raise ConfigurationError(
                f"Connection '{name}': 'account' must be an account identifier such as "
                f"\"myorg-myaccount\" (letters, digits, '_', '-' and '.')."
            )

        host = _optional_text(record, "host", name)
        if host is None:
            if self.account is None:
                raise ConfigurationError(
                    f"Connection '{name}' needs 'account' (the account identifier, e.g. "
                    f"\"myorg-myaccount\") or 'host'."
                )
            host = self.account + ".snowflakecomputing.com"
        if not _HOST_PATTERN.fullmatch(host):
            raise ConfigurationError(
                f"Connection '{name}': 'host' must be a host name or IP address, without a "
                f"scheme, port, path or user part."
            )
        self.host = host.strip("[]") if host.startswith("[") else host

        self.port = record.get("port", DEFAULT_PORT)
        if isinstance(self.port, bool) or not isinstance(self.port, int) or not 0 < self.port < 65536:
            raise ConfigurationError(
                f"Connection '{name}': 'port' must be a whole number from 1 to 65535."
            )

        protocol = record.get("protocol", DEFAULT_PROTOCOL)
        if not isinstance(protocol, str) or protocol.lower() not in ("https", "http"):
            raise ConfigurationError(
                f"Connection '{name}': 'protocol' must be \"https\"."
            )
        self.protocol = protocol.lower()
        if self.protocol == "http" and not _network.is_loopback(self.host):
            raise ConfigurationError(
                f"Connection '{name}': protocol \"http\" would send the credential unencrypted "
                f"to {self.host}; it is accepted only for a local test server (127.0.0.1, ::1 "
                f"or localhost). Use protocol = \"https\"."
            )

        self.connect_timeout = _seconds(record, "connect_timeout", DEFAULT_CONNECT_TIMEOUT, name)
        self.statement_timeout = _seconds(
            record, "statement_timeout", DEFAULT_STATEMENT_TIMEOUT, name
        )
        margin = min(15.0, max(1.0, self.statement_timeout / 4))
        self.read_timeout = self.statement_timeout + margin
        self.deadline_seconds = self.statement_timeout + margin

        self.context = {}
        for key in ("database", "schema", "warehouse", "role"):
            value = _optional_text(record, key, name)
            if value:
                self.context[key] = value

        self.authenticator = self._authenticator(record, name)
        self.token = None
        if self.authenticator in (PAT, OAUTH):
            self.token = _secrets.resolve_secret(record, "token", name, required=True)
            if not _TOKEN_PATTERN.fullmatch(self.token):
                raise ConfigurationError(
                    f"Connection '{name}': the token holds spaces, line breaks or other "
                    f"characters that cannot be sent in a header; copy it again without them."
                )
        else:
            if self.account is None:
                raise ConfigurationError(
                    f"Connection '{name}' needs 'account' for key-pair sign-in: the JWT names "
                    f"the account."
                )
            if self.user is None:
                raise ConfigurationError(
                    f"Connection '{name}' needs 'user' (the Snowflake login name) for key-pair "
                    f"sign-in."
                )
        self.record = record

    @staticmethod
    def _authenticator(record, name):
        value = record.get("authenticator")
        has_key = record.get("private_key_file") is not None
        has_token = "token" in record or "token_env" in record
        if value is None:
            if has_key and has_token:
                raise ConfigurationError(
                    f"Connection '{name}' sets both 'private_key_file' and a token; set "
                    f"authenticator = \"SNOWFLAKE_JWT\" or \"PROGRAMMATIC_ACCESS_TOKEN\" to "
                    f"choose one."
                )
            if has_key:
                return KEYPAIR
            if has_token:
                return PAT
            if "password" in record or "password_env" in record:
                raise _password_refused(name)
            raise ConfigurationError(
                f"Connection '{name}' holds no credential: set 'private_key_file' (key-pair "
                f"sign-in) or 'token_env' / 'token' (programmatic access token)."
            )
        if not isinstance(value, str):
            raise ConfigurationError(f"Connection '{name}': 'authenticator' must be text.")
        upper = value.upper()
        if upper in _TOKEN_TYPES:
            return upper
        if upper in _PASSWORD_AUTHENTICATORS:
            raise _password_refused(name)
        raise ConfigurationError(
            f"Connection '{name}': authenticator {value!r} is not supported; use "
            f"\"SNOWFLAKE_JWT\", \"PROGRAMMATIC_ACCESS_TOKEN\" or \"OAUTH\"."
        )

    def base_url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{self.protocol}://{host}:{self.port}"

    def who(self):
        """The account (or host) and user, for messages."""
        account = self.account if self.account is not None else self.host
        user = self.user if self.user is not None else "(not set)"
        return f"account '{account}', user '{user}'"


def _password_refused(name):
    return ConfigurationError(
        f"Connection '{name}' asks for password sign-in, which the Snowflake SQL API does not "
        f"offer. Use a key pair (authenticator = \"SNOWFLAKE_JWT\" with 'private_key_file') or "
        f"a programmatic access token (authenticator = \"PROGRAMMATIC_ACCESS_TOKEN\" with "
        f"'token_env' or 'token')."
    )


def _optional_text(record, key, name):
    value = record.get(key)
    if value is None:
        return None
    if not isinstance(value, str):
        raise ConfigurationError(f"Connection '{name}': '{key}' must be text.")
    return value


def _seconds(record, key, default, name):
    value = record.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 < value < 1e6:
        raise ConfigurationError(
            f"Connection '{name}': '{key}' must be a positive number of seconds."
        )
    return float(value)



class _KeyPairCredential:
    """Mints the key-pair JWT and renews it when the session outlives it."""

    def __init__(self, settings):
        from cryptography.hazmat.primitives.asymmetric import rsa

        name = settings.connection_name
        private_key = _secrets.load_private_key(settings.record, name)
        if not isinstance(private_key, rsa.RSAPrivateKey):
            raise ConfigurationError(
                f"Connection '{name}': private key file {settings.record['private_key_file']} "
                f"does not hold an RSA key; Snowflake key-pair sign-in needs one."
            )
        self._private_key = private_key
        self.fingerprint = public_key_fingerprint(private_key.public_key())
        self.subject = jwt_account_name(settings.account) + "." + settings.user.upper()
        self._token = None
        self._minted_at = None
        self.mint()

    def mint(self):
        import jwt

        issued_at = int(time.time())
        claims = {
            "iss": self.subject + "." + self.fingerprint,
            "sub": self.subject,
            "iat": issued_at,
            "exp": issued_at + JWT_LIFETIME,
        }
        token = jwt.encode(claims, self._private_key, algorithm="RS256")
        self._token = token.decode("ascii") if isinstance(token, bytes) else token
        self._minted_at = issued_at

    def token(self):
        if time.time() - self._minted_at > _JWT_RENEW_AFTER:
            self.mint()
        return self._token

    def __repr__(self):
        return f"<key-pair credential {self.subject}>"


class Session:
    """A Snowflake session: statements run through the SQL API v2 over one kept-alive HTTP
    connection. `close()` releases it."""

    def __init__(self, connection_name, record):
        self._http = None
        self._closed = False
        self._settings = settings = _Settings(connection_name, record)
        self._credential = _KeyPairCredential(settings) if settings.authenticator == KEYPAIR else None

    @property
    def connection_name(self):
        return self._settings.connection_name

    @property
    def authenticator(self):
        return self._settings.authenticator

    @property
    def host(self):
        return self._settings.host

    def sql(self, text):
        """A query of `text`; it runs when its `collect()` is called."""
        if not isinstance(text, str):
            raise TypeError("statement must be text, not " + type(text).__name__)
        return Query(self, text)

    def close(self):
        """Release the HTTP connection. Closing again does nothing."""
        self._closed = True
        http, self._http = self._http, None
        if http is not None:
            http.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        settings = getattr(self, "_settings", None)
        if settings is None:
            return "<qor Snowflake session>"
        return (
            f"<qor Snowflake session '{settings.connection_name}' {settings.base_url()}"
            f"{' closed' if self._closed else ''}>"
        )

    # The statement protocol.

    def _execute(self, statement):
        settings = self._settings
        if self._closed:
            raise QorConnectionError(
                f"The session of connection '{settings.connection_name}' is closed; open a new one."
            )
        deadline = _monotonic() + settings.deadline_seconds
        body = {"statement": statement, "timeout": max(1, int(math.ceil(settings.statement_timeout)))}
        body.update(settings.context)
        import uuid  # imported here: it loads platform and subprocess, needed by statements only

        request_id = str(uuid.uuid4())
        response = self._send(
            "POST", "/api/v2/statements", {"requestId": request_id}, body, deadline, resend=True
        )
        answer = self._answer(response)
        delay = _POLL_FIRST
        while response.status_code == 202:
            handle = self._handle(answer)
            remaining = deadline - _monotonic()
            if remaining <= 0:
                raise ServiceUnavailableError(
                    f"Snowflake at {settings.host} had not finished the statement after "
                    f"{settings.deadline_seconds:g} s (connection '{settings.connection_name}'); "
                    f"raise 'statement_timeout' in the connection, or check that the warehouse "
                    f"is running and not queued."
                )
            _sleep(min(delay, remaining))
            delay = min(delay * 1.5, _POLL_CAP)
            response = self._send("GET", self._statement_path(handle), {}, None, deadline)
            answer = self._answer(response)

        rows, partition_count = self._first_partition(answer)
        if partition_count > 1:
            handle = self._handle(answer)
            for partition in range(1, partition_count):
                response = self._send(
                    "GET", self._statement_path(handle), {"partition": str(partition)}, None,
                    deadline,
                )
                rows.extend(self._rows(self._answer(response)))
        return rows

    def _session(self):
        if self._http is None:
            import requests

            self._http = requests.Session()
        return self._http

    def _headers(self):
        settings = self._settings
        token = self._credential.token() if self._credential is not None else settings.token
        return {
            "Authorization": "Bearer " + token,
            "X-Snowflake-Authorization-Token-Type": _TOKEN_TYPES[settings.authenticator],
            "Accept": "application/json",
            "User-Agent": "qor/" + __version__,
        }

    def _send(self, method, path, params, body, deadline, resend=False):
        """One request, retried on throttling and server errors until the deadline."""
        import requests

        settings = self._settings
        url = settings.base_url() + path
        attempt = 0
        while True:
            try:
                response = self._session().request(
                    method,
                    url,
                    params=params,
                    json=body,
                    headers=self._headers(),
                    timeout=(settings.connect_timeout, settings.read_timeout),
                    allow_redirects=False,
                    stream=True,
                )
                _network.read_body(response, _ANSWER_LIMIT, deadline)
            except requests.exceptions.RequestException as error:
                raise _network_error(settings, error) from None
            except _network.BodyError as error:
                raise _body_error(settings, response.status_code, error) from None
            status = response.status_code
            if status not in _RETRY_STATUSES:
                return response
            if resend and status in _RESEND_AS_RETRY:
                params = dict(params, retry="true")
            delay = min(_BACKOFF_CAP, _BACKOFF_BASE * 2 ** attempt) * random.uniform(0.5, 1.0)
            attempt += 1
            if _monotonic() + delay >= deadline:
                what = "too many requests" if status == 429 else f"HTTP {status}"
                raise ServiceUnavailableError(
                    f"Snowflake at {settings.host} stayed unavailable for connection "
                    f"'{settings.connection_name}' ({what}, {attempt} attempts in "
                    f"{settings.deadline_seconds:g} s); try again later."
                )
            _sleep(delay)

    def _answer(self, response):
        """The JSON object of a 200 or 202 answer; every other answer raises."""
        settings = self._settings
        status = response.status_code
        if status in (200, 202):
            return self._json(response)
        if status not in (401, 403, 408, 422):
            raise ServiceUnavailableError(
                f"Snowflake at {settings.host} answered HTTP {status} for connection "
                f"'{settings.connection_name}'; check that 'host' and 'port' point to the "
                f"Snowflake SQL API."
            )
        # Error answers normally hold code and message, but a proxy or gateway may answer
        # in its own words; the status alone still says what happened.
        try:
            answer = response.json()
        except ValueError:
            answer = None
        if not isinstance(answer, dict):
            answer = {"message": getattr(response, "reason", None) or f"HTTP {status}"}
        code = _short(answer.get("code", "none"))
        message = self._clean(answer.get("message"))
        if status in (401, 403):
            raise SignInError(
                f"Snowflake refused the sign-in of connection '{settings.connection_name}' "
                f"({settings.who()}, {settings.authenticator}): {message} (code {code}). "
                + self._sign_in_hint()
            )
        if status == 408:
            raise SQLError(
                f"The statement timed out on Snowflake and was cancelled (connection "
                f"'{settings.connection_name}', statement_timeout {settings.statement_timeout:g} "
                f"s): {message} (code {code}). Raise 'statement_timeout' or use a larger "
                f"warehouse."
            )
        raise SQLError(
            f"The statement failed on Snowflake (connection '{settings.connection_name}', "
            f"{settings.who()}): {message} (code {code}, sqlState "
            f"{_short(answer.get('sqlState', 'none'))})."
        )

    def _json(self, response):
        settings = self._settings
        try:
            answer = response.json()
        except ValueError:
            kind = _short(response.headers.get("Content-Type") or "no content type")
            raise _malformed(settings, response.status_code, f"a body that is not JSON ({kind})") from None
        if not isinstance(answer, dict):
            raise _malformed(settings, response.status_code, "JSON that is not an object")
        return answer

    def _first_partition(self, answer):
        metadata = answer.get("resultSetMetaData", {})
        if not isinstance(metadata, dict):
            raise _malformed(self._settings, 200, "result metadata that is not an object")
        partitions = metadata.get("partitionInfo", [{}])
        if not isinstance(partitions, list):
            raise _malformed(self._settings, 200, "partition information that is not a list")
        return self._rows(answer), max(1, len(partitions))

    def _rows(self, answer):
        data = answer.get("data", [])
        if not isinstance(data, list) or not all(isinstance(row, list) for row in data):
            raise _malformed(self._settings, 200, "data that is not a list of rows")
        return [tuple(row) for row in data]

    def _handle(self, answer):
        handle = answer.get("statementHandle")
        if not isinstance(handle, str) or not handle:
            raise _malformed(self._settings, 200, "no statement handle")
        return handle

    @staticmethod
    def _statement_path(handle):
        return "/api/v2/statements/" + quote(handle, safe="-_.")

    def _clean(self, text):
        """A server message made fit for an error text: bounded, and with our own credential
        blotted out should the server ever echo it."""
        text = _short(text if text is not None else "(no message)")
        settings = self._settings
        secrets = [settings.token] if settings.token else []
        if self._credential is not None:
            secrets.append(self._credential._token)
        for secret in secrets:
            if secret:
                # also URL-encoded, as a server may quote it (a token holds no spaces)
                for form in (secret, quote(secret, safe="")):
                    text = text.replace(form, "***")
        return text

    def _sign_in_hint(self):
        settings = self._settings
        if settings.authenticator == KEYPAIR:
            return (
                f"Check that the public key registered for the user matches 'private_key_file' "
                f"(ALTER USER {settings.user.upper()} SET RSA_PUBLIC_KEY = '...'; DESC USER "
                f"shows RSA_PUBLIC_KEY_FP = {self._credential.fingerprint}), that 'account' is "
                f"the account identifier (e.g. myorg-myaccount) and that 'user' is the login "
                f"name."
            )
        if settings.authenticator == OAUTH:
            return (
                "The OAuth access token is expired or invalid; obtain a fresh one and update "
                "'token_env' (or 'token')."
            )
        return (
            "Check that the programmatic access token has not expired or been revoked, that it "
            "was issued to this user, and that the user's network policy admits this address; "
            "generate a new one with ALTER USER ... ADD PROGRAMMATIC ACCESS TOKEN if needed."
        )


class Query:
    """One statement of a session; `collect()` runs it and returns its rows as tuples of the
    values as the API gives them (text, None for SQL NULL)."""

    def __init__(self, session, statement):
        self._session = session
        self.statement = statement

    def collect(self):
        return self._session._execute(self.statement)

    def __repr__(self):
        return f"<qor query {_short(self.statement, 60)!r}>"


def _short(value, limit=_MESSAGE_LIMIT):
    text = value if isinstance(value, str) else str(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _malformed(settings, status, what):
    return ServiceUnavailableError(
        f"Snowflake at {settings.host} answered HTTP {status} with {what} (connection "
        f"'{settings.connection_name}'); check that 'host' and 'port' point to the Snowflake "
        f"SQL API, or try again later."
    )


def _body_error(settings, status, error):
    """The error for an answer whose body could not be read whole (see _network.read_body)."""
    if error.kind == "too large":
        return _malformed(settings, status, error.detail)
    where = f"{settings.host}:{settings.port}"
    if error.kind == "too slow":
        kind = (f"{error.detail} (deadline of {settings.deadline_seconds:g} s for the statement, "
                f"timed out)")
        hint = "raise 'statement_timeout', or try again later"
    elif error.kind == "timed out":
        kind = f"{error.detail} (no data within {settings.read_timeout:g} s, timed out)"
        hint = "raise 'statement_timeout', or try again later"
    else:
        kind = f"HTTP {status} with {error.detail}"
        hint = "check the network and proxy settings, and try again"
    return NetworkError(
        f"Cannot reach Snowflake at {where} (connection '{settings.connection_name}'): {kind}; "
        f"{hint}."
    )


def _network_error(settings, error):
    """A NetworkError saying what went wrong with which host, and what to try. The
    exception's own text is not used: it may hold the full request."""
    import requests

    where = f"{settings.host}:{settings.port}"
    name = settings.connection_name
    exceptions = requests.exceptions
    if isinstance(error, exceptions.ProxyError):
        kind, hint = "the proxy failed", "check HTTPS_PROXY and NO_PROXY"
    elif isinstance(error, exceptions.SSLError):
        problem = _network.certificate_problem(error)
        if problem is None:
            kind = "the TLS handshake or certificate check failed"
        else:
            kind = f"the TLS certificate check failed: {problem}"
        hint = (
            "check 'account' or 'host', the system clock and the certificate store (or point "
            "REQUESTS_CA_BUNDLE at the CA bundle of a proxy or private certificate authority)"
        )
    elif isinstance(error, exceptions.ConnectTimeout):
        kind = f"no connection within {settings.connect_timeout:g} s"
        hint = "check the network, firewall and proxy settings, or raise 'connect_timeout'"
    elif isinstance(error, exceptions.ReadTimeout):
        kind = f"no answer within {settings.read_timeout:g} s (timed out)"
        hint = "raise 'statement_timeout', or try again later"
    elif isinstance(error, exceptions.ConnectionError):
        cause = _network.connection_failure_kind(error)
        if cause == "resolve":
            kind = "the host name could not be resolved"
            hint = "check 'account' (e.g. myorg-myaccount) or 'host', and the DNS settings"
        elif cause == "refused":
            kind = "the connection was refused"
            hint = "check 'host' and 'port', and that nothing blocks the connection"
        elif cause == "reset":
            kind = "the connection was reset (dropped by the server or something in between)"
            hint = "check the network and proxy settings, and try again"
        else:
            kind = "the connection failed or was dropped"
            hint = "check the network and proxy settings, and try again"
    else:
        kind = f"the request failed ({type(error).__name__})"
        hint = "check the connection settings and try again"
    return NetworkError(f"Cannot reach Snowflake at {where} (connection '{name}'): {kind}; {hint}.")

