import base64
import gc
import hashlib
import json
import os
import socket
import subprocess
import sys
import time
import traceback

import pytest

from emulators.snowflake import SnowflakeEmulator
from qor import __version__
from qor.user import auth
from qor.user.errors import (
    ConfigurationError,
    NetworkError,
    QorConnectionError,
    ServiceUnavailableError,
    SignInError,
    SQLError,
)

NAME = "warehouse"
PAT_TOKEN = "pat-Secret-Token-0123456789abcdef"
OAUTH_TOKEN = "oauth-Secret-Token-fedcba9876543210"
PASSPHRASE = "Passphrase-Never-Shown-42"
CHECKS = ["SELECT CURRENT_VERSION()", "SELECT CURRENT_DATABASE()", "SELECT CURRENT_SCHEMA()"]


# Fixtures and helpers.


def _generate_key():
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives.asymmetric import rsa

    return rsa.generate_private_key(public_exponent=65537, key_size=2048, backend=default_backend())


@pytest.fixture(scope="module")
def rsa_key():
    return _generate_key()


@pytest.fixture(scope="module")
def other_key():
    return _generate_key()


def _pem(key, passphrase=None):
    from cryptography.hazmat.primitives import serialization

    encryption = (
        serialization.BestAvailableEncryption(passphrase.encode())
        if passphrase
        else serialization.NoEncryption()
    )
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption
    )


@pytest.fixture
def key_file(tmp_path, rsa_key):
    path = tmp_path / "ci_bot.p8"
    path.write_bytes(_pem(rsa_key))
    return str(path)


@pytest.fixture
def encrypted_key_file(tmp_path, rsa_key):
    path = tmp_path / "ci_bot_encrypted.p8"
    path.write_bytes(_pem(rsa_key, PASSPHRASE))
    return str(path)


@pytest.fixture(autouse=True)
def _direct_connections(monkeypatch):
    """Requests to the emulator must not go through a proxy of the environment."""
    for variable in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        monkeypatch.delenv(variable, raising=False)
        monkeypatch.delenv(variable.lower(), raising=False)
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)


@pytest.fixture
def emulator(rsa_key):
    with SnowflakeEmulator() as running:
        running.add_keypair_user("myorg-analytics", "ci_bot", rsa_key.public_key())
        running.add_token(PAT_TOKEN, "PROGRAMMATIC_ACCESS_TOKEN")
        running.add_token(OAUTH_TOKEN, "OAUTH")
        yield running


def _toml(tables):
    lines = []
    for name, record in tables.items():
        lines.append("[" + json.dumps(name) + "]")
        lines.extend(f"{key} = {json.dumps(value)}" for key, value in record.items())
    return "\n".join(lines) + "\n"


@pytest.fixture
def save(write_store):
    """Save `record` as connection NAME in a fresh connections file."""

    def save_(record, name=NAME):
        return write_store(_toml({name: record}))

    return save_


@pytest.fixture
def open_session(save):
    """Save the record and open a session on it; sessions are closed after the test."""
    opened = []

    def open_(record, name=NAME):
        save(record, name)
        session = auth.create_session(connection_name=name)
        opened.append(session)
        return session

    yield open_
    for session in opened:
        session.close()


@pytest.fixture
def local(emulator, key_file):
    """A key-pair record that reaches the emulator; keyword overrides, None removes a key."""

    def local_(**changes):
        record = {
            "account": "myorg-analytics",
            "user": "ci_bot",
            "private_key_file": key_file,
            "host": "127.0.0.1",
            "port": emulator.port,
            "protocol": "http",
            "statement_timeout": 5,
            "connect_timeout": 2,
        }
        record.update(changes)
        return {key: value for key, value in record.items() if value is not None}

    return local_


@pytest.fixture
def no_http(monkeypatch):
    """Fail the test if any HTTP request is attempted."""
    import requests

    def refuse(*args, **kwargs):
        raise AssertionError("an HTTP request was made")

    monkeypatch.setattr(requests.Session, "request", refuse)


def _claims_of(token):
    def decode(part):
        return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))

    header, claims, _ = token.split(".")
    return decode(header), decode(claims)


def _bearer(recorded):
    authorization = recorded.headers["authorization"]
    assert authorization.startswith("Bearer ")
    return authorization[len("Bearer "):]


def _expected_fingerprint(public_key):
    from cryptography.hazmat.primitives import serialization

    der = public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()


def _refused_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def full_text(error):
    """Everything a traceback of the error would show, causes and contexts included."""
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))


# The key-pair JWT.


@pytest.mark.parametrize(
    "account, user, subject",
    [
        ("myorg-analytics", "ci_bot", "MYORG-ANALYTICS.CI_BOT"),
        ("MyOrg-Analytics", "Ci_Bot", "MYORG-ANALYTICS.CI_BOT"),
        ("xy12345.us-east-1", "ci_bot", "XY12345.CI_BOT"),
        ("xy12345.us-east-2.aws", "ci_bot", "XY12345.CI_BOT"),
        ("xy12345-a1b2c3.global", "ci_bot", "XY12345.CI_BOT"),
    ],
)
def test_jwt_claims_and_signature(emulator, local, open_session, rsa_key, account, user, subject):
    import jwt

    emulator.add_keypair_user(account, user, rsa_key.public_key())
    before = int(time.time())
    session = open_session(local(account=account, user=user))
    assert session.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]
    after = int(time.time())

    token = _bearer(emulator.requests[-1])
    header, claims = _claims_of(token)
    assert header["alg"] == "RS256"
    assert claims["sub"] == subject
    assert claims["iss"] == subject + "." + _expected_fingerprint(rsa_key.public_key())
    assert before <= claims["iat"] <= after
    assert claims["exp"] - claims["iat"] == 59 * 60
    # The signature is what a real server checks first.
    jwt.decode(token, rsa_key.public_key(), algorithms=["RS256"])
    assert emulator.requests[-1].headers["x-snowflake-authorization-token-type"] == "KEYPAIR_JWT"


def test_jwt_is_minted_before_any_request(no_http, open_session, key_file):
    """create_session reads the key and mints the JWT; a broken key shows there, not later."""
    session = open_session({"account": "myorg-analytics", "user": "ci_bot", "private_key_file": key_file})
    assert session.authenticator == "SNOWFLAKE_JWT"
    assert session.host == "myorg-analytics.snowflakecomputing.com"


# Authenticators end to end.


@pytest.mark.parametrize(
    "changes, env, token_type",
    [
        ({}, {}, "KEYPAIR_JWT"),
        ({"authenticator": "snowflake_jwt"}, {}, "KEYPAIR_JWT"),
        (
            {"private_key_file": None, "token_env": "SF_PAT"},
            {"SF_PAT": PAT_TOKEN},
            "PROGRAMMATIC_ACCESS_TOKEN",
        ),
        (
            {"private_key_file": None, "authenticator": "PROGRAMMATIC_ACCESS_TOKEN", "token": PAT_TOKEN},
            {},
            "PROGRAMMATIC_ACCESS_TOKEN",
        ),
        (
            {"private_key_file": None, "user": None, "authenticator": "oauth", "token_env": "SF_OAUTH"},
            {"SF_OAUTH": OAUTH_TOKEN},
            "OAUTH",
        ),
    ],
    ids=["keypair-default", "keypair-explicit", "pat-env", "pat-inline", "oauth-env"],
)
def test_each_authenticator_runs_the_checks(
    monkeypatch, emulator, local, open_session, changes, env, token_type
):
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    session = open_session(local(database="ANALYTICS", **changes))
    assert [session.sql(text).collect() for text in CHECKS] == [
        [("8.40.1",)],
        [("ANALYTICS",)],
        [(None,)],
    ]
    for recorded in emulator.requests:
        assert recorded.headers["x-snowflake-authorization-token-type"] == token_type
    if token_type != "KEYPAIR_JWT":
        expected = PAT_TOKEN if token_type == "PROGRAMMATIC_ACCESS_TOKEN" else OAUTH_TOKEN
        assert {_bearer(recorded) for recorded in emulator.requests} == {expected}


def test_encrypted_key_with_passphrase_from_environment(
    monkeypatch, emulator, local, open_session, encrypted_key_file
):
    monkeypatch.setenv("SF_KEY_PWD", PASSPHRASE)
    session = open_session(
        local(private_key_file=encrypted_key_file, private_key_file_pwd_env="SF_KEY_PWD")
    )
    assert session.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]


# Records refused before any request.


@pytest.mark.parametrize(
    "record, env, expected",
    [
        (
            {"connection_type": "salesforce", "account": "a", "token": "t"},
            {},
            "is not a Snowflake connection",
        ),
        ({"user": "u", "token": "t"}, {}, "needs 'account'"),
        ({"host": "h.example.com", "user": "u", "private_key_file": "{key}"}, {}, "needs 'account' for key-pair"),
        ({"account": "a", "private_key_file": "{key}"}, {}, "needs 'user'"),
        ({"account": "a", "user": "u"}, {}, "holds no credential"),
        (
            {"account": "a", "user": "u", "authenticator": "SNOWFLAKE", "password": "pw"},
            {},
            "asks for password sign-in",
        ),
        ({"account": "a", "user": "u", "password_env": "PW"}, {}, "asks for password sign-in"),
        (
            {"account": "a", "user": "u", "authenticator": "externalbrowser"},
            {},
            "authenticator 'externalbrowser' is not supported",
        ),
        (
            {"account": "a", "user": "u", "private_key_file": "{key}", "token": "t"},
            {},
            "sets both 'private_key_file' and a token",
        ),
        ({"account": "a", "authenticator": "OAUTH"}, {}, "needs 'token'"),
        ({"account": "a", "token_env": "SF_UNSET_TOKEN"}, {}, "SF_UNSET_TOKEN"),
        ({"account": "a", "token": "two words"}, {}, "cannot be sent in a header"),
        ({"account": "a", "token": "t", "port": "443"}, {}, "'port' must be a whole number"),
        ({"account": "a", "token": "t", "port": 0}, {}, "'port' must be a whole number"),
        ({"account": "a", "token": "t", "statement_timeout": 0}, {}, "'statement_timeout' must be"),
        ({"account": "a", "token": "t", "connect_timeout": "10"}, {}, "'connect_timeout' must be"),
        ({"account": "a", "token": "t", "protocol": "ftp"}, {}, "'protocol' must be"),
        ({"account": "a", "token": "t", "protocol": "http"}, {}, "unencrypted"),
        ({"account": "a", "token": "t", "host": "10.0.0.5", "protocol": "http"}, {}, "unencrypted"),
        ({"account": "a", "token": "t", "host": "evil.example/x?"}, {}, "'host' must be"),
        ({"account": "a b", "token": "t"}, {}, "'account' must be"),
        ({"account": "a", "token": "t", "database": 5}, {}, "'database' must be text"),
        (
            {"account": "a", "user": "u", "private_key_file": "{missing}"},
            {},
            "cannot read private key file {missing}",
        ),
        (
            {"account": "a", "user": "u", "private_key_file": "{encrypted}"},
            {},
            "it is encrypted",
        ),
        (
            {
                "account": "a",
                "user": "u",
                "private_key_file": "{encrypted}",
                "private_key_file_pwd_env": "SF_KEY_PWD",
            },
            {"SF_KEY_PWD": "wrong-passphrase"},
            "the passphrase is wrong",
        ),
        (
            {
                "account": "a",
                "user": "u",
                "private_key_file": "{encrypted}",
                "private_key_file_pwd_env": "SF_UNSET_PWD",
            },
            {},
            "SF_UNSET_PWD",
        ),
    ],
)
def test_bad_records_are_refused_before_any_request(
    monkeypatch, no_http, save, tmp_path, key_file, encrypted_key_file, record, env, expected
):
    paths = {"key": key_file, "encrypted": encrypted_key_file, "missing": str(tmp_path / "nope.p8")}
    record = {key: value.format(**paths) if isinstance(value, str) else value for key, value in record.items()}
    monkeypatch.delenv("SF_UNSET_TOKEN", raising=False)
    monkeypatch.delenv("SF_UNSET_PWD", raising=False)
    for variable, value in env.items():
        monkeypatch.setenv(variable, value)
    save(record)
    with pytest.raises(ConfigurationError) as caught:
        auth.create_session(connection_name=NAME)
    text = str(caught.value)
    assert expected.format(**paths) in text
    assert f"'{NAME}'" in text
    assert "wrong-passphrase" not in full_text(caught.value)


def test_password_refusal_names_both_alternatives(no_http, save):
    save({"account": "a", "user": "u", "authenticator": "USERNAME_PASSWORD_MFA"})
    with pytest.raises(ConfigurationError) as caught:
        auth.create_session(connection_name=NAME)
    assert "SNOWFLAKE_JWT" in str(caught.value)
    assert "PROGRAMMATIC_ACCESS_TOKEN" in str(caught.value)


def test_missing_connection_names_it_and_the_file(save):
    path = save({"account": "a", "token": "t"}, name="other")
    with pytest.raises(ConfigurationError) as caught:
        auth.create_session(connection_name="absent one")
    assert "'absent one'" in str(caught.value)
    assert str(path) in str(caught.value)


@pytest.mark.parametrize(
    "changes",
    [
        {"connection_type": "SnowFlake"},
        {"host": "localhost", "protocol": "HTTP"},
        {"host": "::1", "protocol": "http"},
        {"host": "127.0.0.2", "protocol": "http"},
    ],
)
def test_accepted_variants(no_http, open_session, changes):
    open_session(dict({"account": "a", "token": "t"}, **changes))


# What is sent.


def test_request_options(monkeypatch, open_session, key_file):
    """Default host and port, both time limits, TLS verification left on, no redirects."""
    import requests

    calls = []

    def capture(self, method, url, **kwargs):
        calls.append((method, url, kwargs))
        raise requests.exceptions.ConnectionError("no network in tests")

    monkeypatch.setattr(requests.Session, "request", capture)
    session = open_session({"account": "myorg-analytics", "user": "ci_bot", "private_key_file": key_file})
    with pytest.raises(NetworkError):
        session.sql("SELECT CURRENT_VERSION()").collect()
    [(method, url, kwargs)] = calls
    assert (method, url) == ("POST", "https://myorg-analytics.snowflakecomputing.com:443/api/v2/statements")
    assert kwargs["timeout"] == (10, 75)
    assert kwargs.get("verify", True) is True
    assert kwargs["allow_redirects"] is False
    assert kwargs["json"] == {"statement": "SELECT CURRENT_VERSION()", "timeout": 60}


@pytest.mark.parametrize("with_context", [True, False])
def test_body_and_headers(emulator, local, open_session, with_context):
    context = {"database": "ANALYTICS", "schema": "PUBLIC", "warehouse": "XS_WH", "role": "REPORTER"}
    session = open_session(local(statement_timeout=7, **(context if with_context else {})))
    rows = [session.sql(text).collect() for text in CHECKS[1:] + ["SELECT CURRENT_WAREHOUSE()", "SELECT CURRENT_ROLE()"]]
    if with_context:
        assert rows == [[("ANALYTICS",)], [("PUBLIC",)], [("XS_WH",)], [("REPORTER",)]]
    else:
        assert rows == [[(None,)]] * 4

    submitted = emulator.statement_requests()[0]
    expected_body = {"statement": "SELECT CURRENT_DATABASE()", "timeout": 7}
    if with_context:
        expected_body.update(context)
    assert submitted.body == expected_body
    assert submitted.headers["content-type"] == "application/json"
    assert submitted.headers["accept"] == "application/json"
    assert submitted.headers["user-agent"] == "qor/" + __version__
    request_ids = [recorded.query["requestId"] for recorded in emulator.statement_requests()]
    assert len(set(request_ids)) == len(request_ids)
    assert all("retry" not in recorded.query for recorded in emulator.statement_requests())


def test_statements_share_one_connection(emulator, local, open_session):
    session = open_session(local())
    for text in CHECKS:
        session.sql(text).collect()
    assert len(emulator.requests) == 3
    assert len(emulator.client_ports()) == 1


# Results.


def test_pending_statement_is_polled_until_done(emulator, local, open_session):
    session = open_session(local())
    emulator.pending(3)  # three answers of 202, then 200
    assert session.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]
    methods = [(recorded.method, recorded.path) for recorded in emulator.requests]
    handle = methods[1][1].rsplit("/", 1)[1]
    assert methods == [("POST", "/api/v2/statements")] + [("GET", "/api/v2/statements/" + handle)] * 3


def test_all_partitions_are_fetched(emulator, local, open_session):
    rows = [[str(number), None if number % 2 else "even"] for number in range(7)]
    emulator.add_result("SELECT N, PARITY FROM NUMBERS", rows, partition_size=3)
    session = open_session(local())
    assert session.sql("SELECT N, PARITY FROM NUMBERS").collect() == [tuple(row) for row in rows]
    assert [recorded.query.get("partition") for recorded in emulator.requests] == [None, "1", "2"]


# Retries and deadlines.


@pytest.mark.parametrize("status", [429, 503, 504])
def test_busy_answers_are_retried_with_the_same_request(emulator, local, open_session, status):
    session = open_session(local())
    emulator.fail(status, times=2)
    assert session.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]
    submitted = emulator.statement_requests()
    assert len(submitted) == 3
    assert len({recorded.query["requestId"] for recorded in submitted}) == 1
    assert all("retry" not in recorded.query for recorded in submitted)


@pytest.mark.parametrize("status", [500, 502])
def test_server_errors_resend_the_request_id_with_retry(emulator, local, open_session, status):
    session = open_session(local())
    emulator.fail(status)
    assert session.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]
    first, second = emulator.statement_requests()
    assert second.query["requestId"] == first.query["requestId"]
    assert "retry" not in first.query
    assert second.query["retry"] == "true"


def test_waits_grow_to_a_cap(monkeypatch, emulator, local, open_session):
    """Neither polling nor retrying may hammer the service: every wait is positive, and the
    waits grow up to a bound."""
    waits = []
    monkeypatch.setattr(auth, "_sleep", waits.append)
    session = open_session(local(statement_timeout=600))
    emulator.pending(12)
    session.sql("SELECT CURRENT_VERSION()").collect()
    assert len(waits) == 12  # one before each poll
    assert all(0 < wait <= 2 for wait in waits)
    assert waits == sorted(waits) and waits[-1] > waits[0]

    del waits[:]
    emulator.fail(503, times=6)
    session.sql("SELECT CURRENT_VERSION()").collect()
    assert len(waits) == 6 and all(0 < wait <= 30 for wait in waits)
    # Jittered, but each ceiling doubles: the last wait is well above the first.
    assert waits[-1] > 4 * waits[0]


def test_polls_and_partitions_are_retried(emulator, local, open_session):
    emulator.add_result("SELECT N FROM NUMBERS", [["1"], ["2"]], partition_size=1)
    session = open_session(local())
    emulator.pending(2)
    emulator.fail(503, kind="poll")
    emulator.fail(429, kind="partition")
    assert session.sql("SELECT N FROM NUMBERS").collect() == [("1",), ("2",)]


@pytest.mark.parametrize(
    "arrange, expected",
    [
        (lambda emulator: emulator.fail(503, times=10000), "stayed unavailable"),
        (lambda emulator: emulator.fail(429, times=10000, kind="any"), "too many requests"),
        (lambda emulator: emulator.pending(10000), "had not finished the statement"),
    ],
    ids=["503", "429", "still-running"],
)
def test_deadline_ends_the_wait(emulator, local, open_session, arrange, expected):
    session = open_session(local(statement_timeout=0.2))
    arrange(emulator)
    started = time.monotonic()
    with pytest.raises(ServiceUnavailableError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert time.monotonic() - started < 10  # bounded, not a speed target
    assert expected in str(caught.value)
    assert "127.0.0.1" in str(caught.value) and f"'{NAME}'" in str(caught.value)


# Failures.


def test_sql_error_carries_code_state_and_message(emulator, local, open_session):
    session = open_session(local())
    with pytest.raises(SQLError) as caught:
        session.sql("SELECT NOPE FROM NOWHERE").collect()
    text = str(caught.value)
    assert "SQL compilation error" in text
    assert "code 000904" in text and "sqlState 42000" in text
    assert "'myorg-analytics'" in text


def test_statement_time_out_is_reported(emulator, local, open_session):
    session = open_session(local())
    emulator.fail(408)
    with pytest.raises(SQLError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert "timed out" in str(caught.value) and "statement_timeout" in str(caught.value)


@pytest.mark.parametrize(
    "changes, code, hints",
    [
        ({}, "390144", ["JWT token is invalid", "ALTER USER CI_BOT SET RSA_PUBLIC_KEY", "{fingerprint}"]),
        (
            {"private_key_file": None, "authenticator": "OAUTH", "token": "expired-oauth-token"},
            "390303",
            ["Invalid OAuth access token", "expired or invalid"],
        ),
        (
            {"private_key_file": None, "token": "revoked-pat-token"},
            "394400",
            ["PROGRAMMATIC_ACCESS_TOKEN", "expired or been revoked"],
        ),
    ],
    ids=["keypair", "oauth", "pat"],
)
def test_refused_sign_in(emulator, local, open_session, other_key, tmp_path, changes, code, hints):
    wrong_key = tmp_path / "wrong.p8"
    wrong_key.write_bytes(_pem(other_key))
    record = local(private_key_file=str(wrong_key))
    record.update(changes)
    record = {key: value for key, value in record.items() if value is not None}
    session = open_session(record)
    with pytest.raises(SignInError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    text = str(caught.value)
    assert f"(code {code})" in text
    assert "account 'myorg-analytics'" in text and "user 'ci_bot'" in text
    fingerprint = _expected_fingerprint(other_key.public_key())
    for hint in hints:
        assert hint.format(fingerprint=fingerprint) in text


def test_read_time_out(emulator, local, open_session):
    session = open_session(local(statement_timeout=0.2))
    emulator.slow(30)
    with pytest.raises(NetworkError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert "timed out" in str(caught.value)
    assert f"127.0.0.1:{emulator.port}" in str(caught.value)


def test_refused_connection(local, open_session):
    port = _refused_port()
    session = open_session(local(port=port))
    with pytest.raises(NetworkError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert str(caught.value).startswith(f"Cannot reach Snowflake at 127.0.0.1:{port} (connection '{NAME}')")
    assert "refused" in str(caught.value)


@pytest.mark.parametrize("kind", ["submit", "poll"])
def test_answer_that_is_not_json(emulator, local, open_session, kind):
    session = open_session(local())
    if kind == "poll":
        emulator.pending(2)
    emulator.fail("malformed", kind=kind)
    with pytest.raises(ServiceUnavailableError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert "not JSON" in str(caught.value)
    assert caught.value.__cause__ is None and caught.value.__suppress_context__


@pytest.mark.parametrize(
    "status, error_class, expected",
    [
        (404, ServiceUnavailableError, "answered HTTP 404"),
        (403, SignInError, "Role is not authorized"),
    ],
)
def test_other_statuses(emulator, local, open_session, status, error_class, expected):
    session = open_session(local())
    emulator.fail(status)
    with pytest.raises(error_class) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert expected in str(caught.value)


# Secrets stay out of every error.


@pytest.mark.parametrize(
    "scenario",
    ["refused", "sql-error", "proxy", "time-out", "unavailable", "malformed", "sign-in"],
)
@pytest.mark.parametrize("credential", ["pat", "oauth", "keypair"])
def test_error_texts_hold_no_secret(
    monkeypatch, emulator, local, open_session, encrypted_key_file, scenario, credential
):
    secret_token = "TopSecretBearer-9f8e7d6c5b4a"
    monkeypatch.setenv("SF_SECRET", secret_token)
    monkeypatch.setenv("SF_KEY_PWD", PASSPHRASE)
    if credential == "keypair":
        changes = {"private_key_file": encrypted_key_file, "private_key_file_pwd_env": "SF_KEY_PWD"}
    else:
        token_type = "PROGRAMMATIC_ACCESS_TOKEN" if credential == "pat" else "OAUTH"
        emulator.add_token(secret_token, token_type)
        changes = {"private_key_file": None, "authenticator": token_type, "token_env": "SF_SECRET"}
    if scenario == "refused":
        changes["port"] = _refused_port()
    elif scenario == "proxy":
        monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{_refused_port()}")
    if scenario in ("time-out", "unavailable"):
        changes["statement_timeout"] = 0.2
    session = open_session(local(**changes))
    statement = "SELECT CURRENT_VERSION()"
    if scenario == "sql-error":
        statement = "SELECT SECRET_COLUMN"
    elif scenario == "time-out":
        emulator.slow(30)
    elif scenario == "unavailable":
        emulator.fail(500, times=10000)
    elif scenario == "malformed":
        emulator.fail("malformed")
    elif scenario == "sign-in":
        emulator.fail(401)

    with pytest.raises(QorConnectionError) as caught:
        session.sql(statement).collect()
    shown = full_text(caught.value) + repr(session) + repr(session.sql(statement))
    sent = {_bearer(recorded) for recorded in emulator.requests}
    for secret in sent | {secret_token, PASSPHRASE}:
        assert secret not in shown
    assert "BEGIN" not in shown  # no key material
    assert caught.value.__cause__ is None


def test_echoed_credential_is_blotted_out(emulator, local, open_session):
    session = open_session(local(private_key_file=None, token="echoed-token-1234567890"))
    emulator.fail(401, body={"code": "394400", "message": "token echoed-token-1234567890 refused"})
    with pytest.raises(SignInError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert "echoed-token" not in str(caught.value)
    assert "token *** refused" in str(caught.value)


def test_import_needs_no_http_or_crypto_packages():
    source = os.path.dirname(os.path.dirname(auth.__file__))
    code = (
        "import sys, qor.user.auth; "
        "print(sorted(m for m in ('requests', 'jwt', 'cryptography') if m in sys.modules))"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(source))
    output = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    ).stdout
    assert output.strip() == "[]"


# TLS and proxies.


def test_tls_is_verified(monkeypatch, rsa_key, key_file, open_session, tmp_path):
    trustme = pytest.importorskip("trustme")
    import ssl

    authority = trustme.CA()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    authority.issue_cert("127.0.0.1").configure_cert(context)
    with SnowflakeEmulator(ssl_context=context) as emulator:
        emulator.add_keypair_user("myorg-analytics", "ci_bot", rsa_key)
        record = {
            "account": "myorg-analytics", "user": "ci_bot", "private_key_file": key_file,
            "host": "127.0.0.1", "port": emulator.port, "connect_timeout": 2,
            "statement_timeout": 2,
        }
        untrusted = open_session(record)
        with pytest.raises(NetworkError) as caught:
            untrusted.sql("SELECT CURRENT_VERSION()").collect()
        assert "TLS" in str(caught.value)

        bundle = tmp_path / "ca.pem"
        authority.cert_pem.write_to_path(str(bundle))
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
        trusted = open_session(record)
        assert trusted.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]


@pytest.mark.parametrize("bypass", [False, True])
def test_proxy_settings_of_the_environment_are_used(monkeypatch, emulator, local, open_session, bypass):
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{_refused_port()}")
    if bypass:
        monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    session = open_session(local())
    if bypass:
        assert session.sql("SELECT CURRENT_VERSION()").collect() == [("8.40.1",)]
    else:
        with pytest.raises(NetworkError) as caught:
            session.sql("SELECT CURRENT_VERSION()").collect()
        assert "proxy" in str(caught.value)


# Life cycle.


def test_close_is_idempotent_and_final(emulator, local, open_session):
    session = open_session(local())
    session.sql("SELECT CURRENT_VERSION()").collect()
    session.close()
    session.close()
    with pytest.raises(QorConnectionError) as caught:
        session.sql("SELECT CURRENT_VERSION()").collect()
    assert "closed" in str(caught.value)


def test_dropping_an_open_session_is_quiet(monkeypatch, emulator, local, save):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    save(local())
    session = auth.create_session(connection_name=NAME)
    session.sql("SELECT CURRENT_VERSION()").collect()
    del session
    gc.collect()
    assert unraisable == []
