"""Salesforce access information for a saved connection, by OAuth 2.0.

Flows: `jwt_bearer` (RS256 assertion signed with the connection's private key),
`client_credentials`, `refresh_token`, and `access_token` (a saved token, no request). The
username-password flow is not offered: Salesforce blocks it by default in newer orgs.

Secrets and bearer tokens only go to https URLs (plain http is accepted for loopback hosts, so
local emulators work), with the HTTP client's certificate verification and proxy settings.
No error text carries a secret, an assertion or a token; exceptions whose text may quote the
request are not chained.
"""

import random
import time
from urllib.parse import quote, quote_plus, urlsplit

from . import _network, _secrets, connections
from .errors import (
    ConfigurationError,
    NetworkError,
    ServiceUnavailableError,
    SignInError,
)

DEFAULT_LOGIN_URL = "https://login.salesforce.com"
TOKEN_PATH = "/services/oauth2/token"
JWT_BEARER_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer"
ASSERTION_LIFETIME = 180  # Salesforce accepts at most three minutes.
DEFAULT_CONNECT_TIMEOUT = 10
DEFAULT_READ_TIMEOUT = 30

AUTHENTICATORS = ("jwt_bearer", "client_credentials", "refresh_token", "access_token")
_PASSWORD_AUTHENTICATORS = frozenset((
    "password", "username_password", "user_password", "userpass", "basic",
))
_RETRY_STATUSES = frozenset((429, 500, 502, 503, 504))
_MAX_ATTEMPTS = 3
_BACKOFF_BASE = 0.25
_GENERIC_LOGIN_HOSTS = frozenset(("login.salesforce.com", "test.salesforce.com"))
# A token response is a few hundred bytes; anything this large is not one.
_ANSWER_LIMIT = 1024 * 1024


def get_salesforce_access_info(name):
    """Return `{"access_token": ..., "instance_url": ...}` for the saved connection `name`,
    the instance URL without a trailing "/"."""
    record = connections.load_connection(name)
    if record is None:
        raise ConfigurationError(
            f"No saved connection named '{name}' in {connections.connections_path()}. Add a "
            f"table for it with connection_type = \"salesforce\"."
        )
    connection_type = record.get("connection_type", "snowflake")
    if not isinstance(connection_type, str) or connection_type.lower() != "salesforce":
        shown = connection_type if isinstance(connection_type, str) else type(connection_type).__name__
        raise ConfigurationError(
            f"Connection '{name}' is of type '{shown}', not 'salesforce'; Salesforce access "
            f"information needs connection_type = \"salesforce\"."
        )

    authenticator = _authenticator(record, name)
    if authenticator == "access_token":
        return _saved_access_info(record, name)

    login_url = _login_url(record, name)
    timeouts = _timeouts(record, name)
    form, secrets = _token_form(authenticator, record, name, login_url)
    payload = _request_token(name, authenticator, login_url, form, secrets, timeouts)

    access_token = payload.get("access_token")
    instance_url = payload.get("instance_url")
    if not isinstance(access_token, str) or not access_token or not isinstance(instance_url, str):
        raise ServiceUnavailableError(
            f"Salesforce login URL {login_url} answered the token request of connection "
            f"'{name}' without an access token and instance URL; check that login_url points "
            f"to Salesforce (not to a proxy or portal page) and retry."
        )
    _require_safe_url(
        instance_url, name, SignInError,
        f"The token endpoint at {login_url} returned an instance URL for connection '{name}'",
    )
    return {"access_token": access_token, "instance_url": instance_url.rstrip("/")}


# -- record --------------------------------------------------------------------------------

def _authenticator(record, name):
    value = record.get("authenticator")
    if value is None:
        return _default_authenticator(record, name)
    if not isinstance(value, str) or not value.strip():
        raise ConfigurationError(
            f"Connection '{name}': 'authenticator' must be one of {', '.join(AUTHENTICATORS)}."
        )
    normalised = value.strip().lower().replace("-", "_")
    if normalised in AUTHENTICATORS:
        return normalised
    if normalised in _PASSWORD_AUTHENTICATORS or "password" in normalised:
        raise ConfigurationError(_password_refusal(name))
    raise ConfigurationError(
        f"Connection '{name}': unknown authenticator '{value}'; use one of "
        f"{', '.join(AUTHENTICATORS)}."
    )


def _default_authenticator(record, name):
    def has(key):
        return key in record or key + "_env" in record

    if "private_key_file" in record:
        return "jwt_bearer"
    if has("refresh_token"):
        return "refresh_token"
    if has("client_secret"):
        return "client_credentials"
    if has("access_token"):
        return "access_token"
    if "password" in record or "password_env" in record:
        raise ConfigurationError(_password_refusal(name))
    raise ConfigurationError(
        f"Connection '{name}' does not say how to sign in to Salesforce. Set authenticator to "
        f"jwt_bearer (with client_id, username, private_key_file), client_credentials (with "
        f"client_id, client_secret), refresh_token (with client_id, refresh_token) or "
        f"access_token (with access_token, instance_url)."
    )


def _password_refusal(name):
    return (
        f"Connection '{name}' asks for the username-password flow, which qor does not offer "
        f"(Salesforce blocks it by default in orgs created since mid-2023). Use authenticator "
        f"jwt_bearer (connected app certificate and private_key_file), client_credentials "
        f"(client_id and client_secret, login_url set to the org's My Domain URL) or "
        f"refresh_token."
    )


def _text(record, key, name):
    value = record.get(key)
    if not isinstance(value, str) or not value.strip():
        raise ConfigurationError(f"Connection '{name}' needs '{key}' (a non-empty text).")
    return value


def _timeouts(record, name):
    def seconds(key, default):
        value = record.get(key, default)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
            raise ConfigurationError(
                f"Connection '{name}': '{key}' must be a number of seconds above 0."
            )
        return float(value)

    return (seconds("connect_timeout", DEFAULT_CONNECT_TIMEOUT),
            seconds("read_timeout", DEFAULT_READ_TIMEOUT))


def _login_url(record, name):
    value = record.get("login_url", DEFAULT_LOGIN_URL)
    if not isinstance(value, str) or not value.strip():
        raise ConfigurationError(
            f"Connection '{name}': 'login_url' must be a URL such as {DEFAULT_LOGIN_URL}."
        )
    parts = urlsplit(value.strip())
    if parts.username is not None or parts.password is not None or parts.query or parts.fragment:
        # Shown in messages and used as the JWT audience: it must not carry anything else.
        raise ConfigurationError(
            f"Connection '{name}': 'login_url' must be a plain URL such as {DEFAULT_LOGIN_URL}, "
            f"without user, password, query or fragment."
        )
    _require_safe_url(value.strip(), name, ConfigurationError, f"Connection '{name}': 'login_url'")
    return value.strip().rstrip("/")


def _require_safe_url(url, name, error_class, subject):
    """https, or http to a loopback host; anything else would expose secrets or tokens."""
    try:
        parts = urlsplit(url)
        host = parts.hostname
        parts.port  # raises ValueError for a malformed port
    except ValueError:
        raise error_class(f"{subject} is not a valid URL.") from None
    scheme = parts.scheme.lower()
    if not host or scheme not in ("https", "http"):
        raise error_class(f"{subject} must be an https URL such as {DEFAULT_LOGIN_URL}.")
    if scheme == "http" and not _network.is_loopback(host):
        raise error_class(
            f"{subject} uses plain http to {host}; refused, because the client secret and "
            f"access tokens would travel unencrypted. Use https (http is accepted only for "
            f"127.0.0.1, ::1 and localhost)."
        )



def _saved_access_info(record, name):
    token = _secrets.resolve_secret(record, "access_token", name, required=True)
    instance_url = record.get("instance_url")
    if not isinstance(instance_url, str) or not instance_url.strip():
        raise ConfigurationError(
            f"Connection '{name}' uses authenticator access_token and needs 'instance_url', "
            f"e.g. https://yourdomain.my.salesforce.com."
        )
    instance_url = instance_url.strip()
    _require_safe_url(instance_url, name, ConfigurationError, f"Connection '{name}': 'instance_url'")
    return {"access_token": token, "instance_url": instance_url.rstrip("/")}


# -- token request -------------------------------------------------------------------------

def _token_form(authenticator, record, name, login_url):
    """The form fields of the token request and the secrets among them (for redaction)."""
    if authenticator == "jwt_bearer":
        assertion = _jwt_assertion(record, name, login_url)
        return {"grant_type": JWT_BEARER_GRANT, "assertion": assertion}, [assertion]
    client_id = _text(record, "client_id", name)
    if authenticator == "client_credentials":
        secret = _secrets.resolve_secret(record, "client_secret", name, required=True)
        form = {"grant_type": "client_credentials", "client_id": client_id, "client_secret": secret}
        return form, [secret]
    refresh_token = _secrets.resolve_secret(record, "refresh_token", name, required=True)
    form = {"grant_type": "refresh_token", "refresh_token": refresh_token, "client_id": client_id}
    secrets = [refresh_token]
    client_secret = _secrets.resolve_secret(record, "client_secret", name)
    if client_secret is not None:
        form["client_secret"] = client_secret
        secrets.append(client_secret)
    return form, secrets


def _jwt_assertion(record, name, login_url):
    client_id = _text(record, "client_id", name)
    username = _text(record, "username", name)
    key = _secrets.load_private_key(record, name)

    import jwt
    from cryptography.hazmat.primitives.asymmetric import rsa

    if not isinstance(key, rsa.RSAPrivateKey):
        raise ConfigurationError(
            f"Connection '{name}': private key file {record.get('private_key_file')} holds no "
            f"RSA key; the JWT bearer flow signs with RS256 and needs an RSA private key."
        )
    claims = {
        "iss": client_id,
        "sub": username,
        "aud": login_url,
        "exp": int(time.time()) + ASSERTION_LIFETIME,
    }
    try:
        assertion = jwt.encode(claims, key, algorithm="RS256")
    except Exception as error:
        raise ConfigurationError(
            f"Connection '{name}': could not sign the JWT assertion ({type(error).__name__})."
        ) from None
    if isinstance(assertion, bytes):  # PyJWT before 2.0
        assertion = assertion.decode("ascii")
    return assertion


def _request_token(name, authenticator, login_url, form, secrets, timeouts):
    import requests

    from qor import __version__

    connect_timeout, read_timeout = timeouts
    url = login_url + TOKEN_PATH
    headers = {"Accept": "application/json", "User-Agent": f"qor/{__version__}"}
    # Retries of a busy endpoint stop at this deadline, so a check cannot hang.
    deadline = time.monotonic() + 2 * (connect_timeout + read_timeout)
    host = urlsplit(login_url).hostname
    last_status = None
    for attempt in range(_MAX_ATTEMPTS):
        try:
            response = requests.post(
                url, data=form, headers=headers, timeout=(connect_timeout, read_timeout),
                allow_redirects=False, stream=True,
            )
            _network.read_body(response, _ANSWER_LIMIT, deadline)
        except requests.exceptions.RequestException as error:
            raise NetworkError(_network_message(error, name, login_url, host, timeouts)) from None
        except _network.BodyError as error:
            raise _body_error(error, response.status_code, name, login_url, host, timeouts) from None

        status = response.status_code
        if status in _RETRY_STATUSES:
            last_status = status
            response.close()
            pause = _BACKOFF_BASE * (2 ** attempt) * (0.5 + random.random())
            if attempt + 1 < _MAX_ATTEMPTS and time.monotonic() + pause < deadline:
                time.sleep(pause)
                continue
            break
        return _token_payload(response, name, authenticator, login_url, secrets)

    raise ServiceUnavailableError(
        f"Salesforce login URL {login_url} answered HTTP {last_status} to the token request of "
        f"connection '{name}' (tried {attempt + 1} times). Salesforce may be busy or in "
        f"maintenance (see https://status.salesforce.com); retry later."
    )


def _token_payload(response, name, authenticator, login_url, secrets):
    status = response.status_code
    try:
        payload = response.json()
    except ValueError:
        payload = None

    if status == 200 and isinstance(payload, dict):
        return payload
    if 300 <= status < 400:
        # Not followed: a redirect could resend the form elsewhere, even over plain http.
        raise ConfigurationError(
            f"Salesforce login URL {login_url} redirects the token request of connection "
            f"'{name}' (HTTP {status}); set login_url to the final https URL of the org's "
            f"login server."
        )
    if status == 404:
        raise ConfigurationError(
            f"No OAuth token endpoint at login URL {login_url} (HTTP 404) for connection "
            f"'{name}'; check login_url, e.g. {DEFAULT_LOGIN_URL}, https://test.salesforce.com "
            f"or the org's My Domain URL."
        )
    if isinstance(payload, dict) and isinstance(payload.get("error"), str) and 400 <= status < 500:
        error = _redact(payload["error"], secrets)
        description = payload.get("error_description")
        description = _redact(description, secrets) if isinstance(description, str) else ""
        text = f"{error}: {description}" if description else error
        hint = _sign_in_hint(payload["error"], authenticator, login_url)
        raise SignInError(
            f"Salesforce refused the sign-in of connection '{name}' at {login_url} "
            f"(HTTP {status}): {text}.{' ' + hint if hint else ''}"
        )
    kind = "a response that is not JSON" if payload is None else "an unexpected response"
    raise ServiceUnavailableError(
        f"Salesforce login URL {login_url} gave {kind} (HTTP {status}) to the token request "
        f"of connection '{name}'. Check that login_url points to Salesforce and retry later."
    )


def _sign_in_hint(error, authenticator, login_url):
    generic_login = urlsplit(login_url).hostname in _GENERIC_LOGIN_HOSTS
    if error == "invalid_grant":
        if authenticator == "jwt_bearer":
            return (
                "Check 'username', that 'client_id' is the connected app's consumer key, that "
                "the certificate uploaded to the app matches private_key_file, that the user is "
                "pre-authorised for the app (admin-approved users, via profile or permission "
                "set), and that login_url is the org's login server (https://test.salesforce.com "
                "for sandboxes)."
            )
        if authenticator == "refresh_token":
            return (
                "The refresh token is expired, revoked or issued to another connected app; "
                "authorise again to obtain a new one, and check 'client_id'."
            )
        hint = ("Check that the connected app enables the client credentials flow with a "
                "run-as user")
        if generic_login:
            hint += ", and set login_url to the org's My Domain URL (client credentials do " \
                    "not work through login.salesforce.com or test.salesforce.com)"
        return hint + "."
    if error == "invalid_client_id":
        return (
            "Check 'client_id' (the connected app's consumer key) and that login_url belongs to "
            "the org where the app lives; a new app can take a few minutes to be usable."
        )
    if error == "invalid_client":
        return "Check 'client_id' and 'client_secret' (the connected app's consumer key and secret)."
    if error == "unsupported_grant_type":
        return (
            "The connected app or org does not allow this flow; enable it for the app or "
            "choose another authenticator."
        )
    if error == "inactive_user":
        return "The user is inactive; ask the org's administrator to reactivate it."
    if error == "inactive_org":
        return "The org is locked, closed or expired."
    return ""


def _redact(text, secrets):
    # A server quoting the request may quote the form as it was sent, URL-encoded.
    for secret in secrets:
        if secret:
            for form in (secret, quote_plus(secret), quote(secret, safe="")):
                text = text.replace(form, "***")
    return text[:500]


def _body_error(error, status, name, login_url, host, timeouts):
    """The error for a token answer whose body could not be read whole."""
    start = f"Cannot get a token for connection '{name}' from {login_url}"
    if error.kind == "too large":
        return ServiceUnavailableError(
            f"{start}: {host} answered HTTP {status} with {error.detail}, which is no token "
            f"response. Check that login_url points to Salesforce."
        )
    if error.kind == "too slow":
        connect_timeout, read_timeout = timeouts
        return NetworkError(
            f"{start}: {host} sent {error.detail} (timed out after "
            f"{2 * (connect_timeout + read_timeout):g} s). Retry later or raise 'read_timeout'."
        )
    if error.kind == "timed out":
        return NetworkError(
            f"{start}: {host} sent {error.detail} (nothing within {timeouts[1]:g} s, timed "
            f"out). Retry later or raise 'read_timeout'."
        )
    return NetworkError(
        f"{start}: {host} sent {error.detail} (HTTP {status}). Check the network, login_url "
        f"and HTTPS_PROXY/NO_PROXY, and retry."
    )


def _network_message(error, name, login_url, host, timeouts):
    import requests

    connect_timeout, read_timeout = timeouts
    start = f"Cannot get a token for connection '{name}' from {login_url}"
    if isinstance(error, requests.exceptions.ConnectTimeout):
        return (f"{start}: connecting to {host} timed out after {connect_timeout:g} s. Check the "
                f"network, firewall and HTTPS_PROXY/NO_PROXY, or raise 'connect_timeout'.")
    if isinstance(error, requests.exceptions.ReadTimeout):
        return (f"{start}: {host} sent no answer within {read_timeout:g} s. Retry later or raise "
                f"'read_timeout'.")
    if isinstance(error, requests.exceptions.SSLError):
        problem = _network.certificate_problem(error)
        why = (f": {problem}" if problem is not None
               else " (certificate not trusted, expired or not for this host)")
        return (f"{start}: TLS with {host} failed{why}. Check the host in login_url; if a proxy "
                f"or private certificate authority sits in between, point REQUESTS_CA_BUNDLE at "
                f"its CA bundle; the certificate is always verified.")
    if isinstance(error, requests.exceptions.ProxyError):
        return (f"{start}: the proxy refused or failed the connection to {host}. Check "
                f"HTTPS_PROXY and NO_PROXY.")
    if isinstance(error, requests.exceptions.ConnectionError):
        kind = _network.connection_failure_kind(error)
        if kind == "resolve":
            return (f"{start}: the name {host} could not be resolved. Check login_url for typos "
                    f"and the DNS or network settings.")
        if kind == "refused":
            return (f"{start}: {host} refused the connection. Check the host and port in "
                    f"login_url and any firewall or proxy.")
        if kind == "reset":
            return (f"{start}: the connection to {host} was reset (dropped by the server or "
                    f"something in between). Check the network and HTTPS_PROXY/NO_PROXY, and "
                    f"retry.")
        return (f"{start}: the connection to {host} failed. Check the network, login_url and "
                f"HTTPS_PROXY/NO_PROXY.")
    return f"{start}: the request failed ({type(error).__name__}). Check the network and retry."

