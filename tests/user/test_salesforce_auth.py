import base64
import json
import os
import socket
import subprocess
import sys
import time
import traceback

import pytest
import requests

from qor.user import connections, salesforce_auth
from qor.user.errors import (
    ConfigurationError,
    NetworkError,
    ServiceUnavailableError,
    SignInError,
)
from qor.user.salesforce_auth import get_salesforce_access_info

CLIENT_ID = "3MVG9-consumer-key-of-the-test-app"
CLIENT_SECRET = "CLIENT-SECRET-4b1d9e"
REFRESH_TOKEN = "5Aep861-REFRESH-TOKEN-0c7a"
SAVED_TOKEN_MARK = "00D5g000000EMUAAA!"
USERNAME = "integration@example.com"
NAME = "crm org"


def full_text(error):
    """All a traceback of the error would show, causes and contexts included."""
    return "".join(traceback.format_exception(type(error), error, error.__traceback__))


def claims_of(assertion):
    header, claims, _ = assertion.split(".")
    decode = lambda part: json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))
    return decode(header), decode(claims)


def sobjects(access_info):
    return requests.get(
        access_info["instance_url"] + "/services/data/v58.0/sobjects",
        headers={"Authorization": "Bearer " + access_info["access_token"]}, timeout=5,
    )


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def org(salesforce, rsa_key):
    salesforce.add_jwt_app(CLIENT_ID, rsa_key.certificate_pem, [USERNAME])
    salesforce.add_client(CLIENT_ID, CLIENT_SECRET)
    salesforce.add_refresh_token(CLIENT_ID, REFRESH_TOKEN)
    return salesforce


@pytest.fixture
def records(org, rsa_key, tmp_path, monkeypatch):
    """Builders of working records, one per flow, against the emulated org."""
    monkeypatch.setenv("CRM_KEY_PASSPHRASE", rsa_key.PASSPHRASE)
    monkeypatch.setenv("CRM_CLIENT_SECRET", CLIENT_SECRET)
    base = {"connection_type": "salesforce", "login_url": org.url, "client_id": CLIENT_ID,
            "connect_timeout": 2, "read_timeout": 2}
    plain_key = rsa_key.write(tmp_path)
    encrypted_key = rsa_key.write(tmp_path, encrypted=True)
    return {
        "jwt_bearer": dict(base, authenticator="jwt_bearer", username=USERNAME,
                           private_key_file=str(plain_key)),
        "jwt_bearer-encrypted-key": dict(base, authenticator="jwt_bearer", username=USERNAME,
                                         private_key_file=str(encrypted_key),
                                         private_key_file_pwd_env="CRM_KEY_PASSPHRASE"),
        "client_credentials": dict(base, authenticator="client_credentials",
                                   client_secret=CLIENT_SECRET),
        "client_credentials-env-secret": dict(base, authenticator="client_credentials",
                                              client_secret_env="CRM_CLIENT_SECRET"),
        "refresh_token": dict(base, authenticator="refresh_token", refresh_token=REFRESH_TOKEN),
        "refresh_token-with-secret": dict(base, authenticator="refresh_token",
                                          refresh_token=REFRESH_TOKEN,
                                          client_secret=CLIENT_SECRET),
    }


GRANT_TYPES = {
    "jwt_bearer": "urn:ietf:params:oauth:grant-type:jwt-bearer",
    "client_credentials": "client_credentials",
    "refresh_token": "refresh_token",
}


@pytest.mark.parametrize("flow", [
    "jwt_bearer", "jwt_bearer-encrypted-key", "client_credentials",
    "client_credentials-env-secret", "refresh_token", "refresh_token-with-secret",
])
def test_flow_end_to_end(org, records, save_connection, flow):
    save_connection(NAME, records[flow])
    info = get_salesforce_access_info(NAME)

    assert set(info) == {"access_token", "instance_url"}
    assert info["instance_url"] == org.url
    assert org.is_valid(info["access_token"])
    answer = sobjects(info)
    assert answer.status_code == 200
    assert answer.json()["sobjects"][0]["name"] == "Account"

    (sent,) = org.token_requests()
    assert sent.method == "POST"
    assert sent.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert sent.headers["User-Agent"].startswith("qor/")
    assert sent.form["grant_type"] == GRANT_TYPES[flow.split("-")[0]]
    if flow == "refresh_token-with-secret":
        assert sent.form == {"grant_type": "refresh_token", "refresh_token": REFRESH_TOKEN,
                             "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET}
    elif flow == "refresh_token":
        assert sent.form == {"grant_type": "refresh_token", "refresh_token": REFRESH_TOKEN,
                             "client_id": CLIENT_ID}
    elif flow.startswith("client_credentials"):
        assert sent.form == {"grant_type": "client_credentials", "client_id": CLIENT_ID,
                             "client_secret": CLIENT_SECRET}
    else:
        assert set(sent.form) == {"grant_type", "assertion"}


def test_jwt_assertion_claims(org, records, save_connection):
    save_connection(NAME, records["jwt_bearer"])
    before = time.time()
    get_salesforce_access_info(NAME)
    header, claims = claims_of(org.token_requests()[0].form["assertion"])
    assert header["alg"] == "RS256"
    assert {key: claims[key] for key in ("iss", "sub", "aud")} == {
        "iss": CLIENT_ID, "sub": USERNAME, "aud": org.url}
    assert before + 170 <= claims["exp"] <= time.time() + 180


def test_public_key_registration_also_verifies(salesforce, rsa_key, tmp_path, save_connection):
    salesforce.add_jwt_app(CLIENT_ID, rsa_key.public_pem.decode("ascii"), [USERNAME])
    save_connection(NAME, {"connection_type": "salesforce", "login_url": salesforce.url,
                           "client_id": CLIENT_ID, "username": USERNAME,
                           "private_key_file": str(rsa_key.write(tmp_path))})
    assert salesforce.is_valid(get_salesforce_access_info(NAME)["access_token"])


def test_saved_access_token_makes_no_request(org, save_connection, monkeypatch):
    token = org.issue_token()
    monkeypatch.setenv("CRM_TOKEN", token)
    save_connection(NAME, {"connection_type": "salesforce", "authenticator": "access_token",
                           "access_token_env": "CRM_TOKEN", "instance_url": org.url + "/"})
    info = get_salesforce_access_info(NAME)
    assert info == {"access_token": token, "instance_url": org.url}
    assert org.requests == []
    assert sobjects(info).status_code == 200


@pytest.mark.parametrize("returned_suffix", ["/", "//", ""])
def test_trailing_slash_is_removed(org, records, save_connection, returned_suffix):
    org.instance_url = org.url + returned_suffix
    # A login_url with a trailing slash still reaches the endpoint and is the audience.
    save_connection(NAME, dict(records["jwt_bearer"], login_url=org.url + "/"))
    assert get_salesforce_access_info(NAME)["instance_url"] == org.url


def test_instance_url_with_path_is_kept(org, records, save_connection):
    org.instance_url = org.url + "/tenant/"
    save_connection(NAME, records["client_credentials"])
    assert get_salesforce_access_info(NAME)["instance_url"] == org.url + "/tenant"


@pytest.fixture
def sent_posts(monkeypatch):
    """Spy on requests.post: keep the URL and options of every call, then really send."""
    calls = []
    real_post = requests.post

    def post(url, **options):
        calls.append(dict(options, url=url))
        return real_post(url, **options)

    monkeypatch.setattr(requests, "post", post)
    return calls


@pytest.mark.parametrize(
    "settings, expected",
    [({}, (10.0, 30.0)), ({"connect_timeout": 1.5, "read_timeout": 4}, (1.5, 4.0))],
)
def test_request_options(org, records, save_connection, sent_posts, settings, expected):
    record = dict(records["client_credentials"])
    del record["connect_timeout"], record["read_timeout"]
    save_connection(NAME, dict(record, **settings))
    get_salesforce_access_info(NAME)
    (call,) = sent_posts
    assert call["url"] == org.url + "/services/oauth2/token"
    assert call["timeout"] == expected
    # Certificate checks stay the client's default, and no redirect may move the secret.
    assert "verify" not in call
    assert call["allow_redirects"] is False


class FakeResponse:
    status_code = 200

    def json(self):
        return {"access_token": "00Dx!fake", "instance_url": "https://acme.my.salesforce.com/"}

    def close(self):
        pass


@pytest.fixture
def offline_posts(monkeypatch):
    """Replace requests.post by a fake that answers a token response without any network."""
    calls = []

    def post(url, **options):
        calls.append(dict(options, url=url))
        return FakeResponse()

    monkeypatch.setattr(requests, "post", post)
    return calls


@pytest.mark.parametrize(
    "keys, grant_type",
    [
        ({"private_key_file": "KEY", "username": USERNAME, "client_secret": CLIENT_SECRET},
         GRANT_TYPES["jwt_bearer"]),
        ({"refresh_token_env": "CRM_REFRESH", "client_secret": CLIENT_SECRET}, "refresh_token"),
        ({"client_secret_env": "CRM_SECRET"}, "client_credentials"),
    ],
)
def test_default_authenticator(offline_posts, save_connection, rsa_key, tmp_path, monkeypatch,
                               keys, grant_type):
    monkeypatch.setenv("CRM_REFRESH", REFRESH_TOKEN)
    monkeypatch.setenv("CRM_SECRET", CLIENT_SECRET)
    record = {"connection_type": "Salesforce", "client_id": CLIENT_ID}
    record.update(keys)
    if "private_key_file" in record:
        record["private_key_file"] = str(rsa_key.write(tmp_path))
    save_connection(NAME, record)
    info = get_salesforce_access_info(NAME)
    assert info == {"access_token": "00Dx!fake", "instance_url": "https://acme.my.salesforce.com"}
    (call,) = offline_posts
    assert call["url"] == "https://login.salesforce.com/services/oauth2/token"
    assert call["data"]["grant_type"] == grant_type
    if grant_type == GRANT_TYPES["jwt_bearer"]:
        assert claims_of(call["data"]["assertion"])[1]["aud"] == "https://login.salesforce.com"


def test_record_is_loaded_through_the_connections_module(offline_posts, monkeypatch):
    asked = []

    def load_connection(name):
        asked.append(name)
        return {"connection_type": "salesforce", "client_id": CLIENT_ID,
                "client_secret": CLIENT_SECRET}

    monkeypatch.setattr(connections, "load_connection", load_connection)
    get_salesforce_access_info(" Name As Typed ")
    assert asked == [" Name As Typed "]


# Each case: how to break a working record or the org, the error class, and texts the message
# must hold. Secrets of every kind are checked to be absent from all of them.
SIGN_IN_CASES = {
    "jwt-wrong-key": (
        "jwt_bearer", lambda org, record, tmp, other: dict(
            record, private_key_file=str(other.write(tmp, name="other.p8"))),
        SignInError, ["invalid_grant", "invalid assertion", "certificate", "pre-authorised"]),
    "jwt-unknown-user": (
        "jwt_bearer", lambda org, record, tmp, other: dict(record, username="nobody@example.com"),
        SignInError, ["invalid_grant", "user hasn't approved this consumer", "'username'"]),
    "jwt-unknown-consumer": (
        "jwt_bearer", lambda org, record, tmp, other: dict(record, client_id="3MVG9-unknown"),
        SignInError, ["invalid_client_id", "client identifier invalid", "consumer key"]),
    "bad-client-secret": (
        "client_credentials", lambda org, record, tmp, other: dict(
            record, client_secret="WRONG-SECRET-91"),
        SignInError, ["invalid_client", "invalid client credentials", "'client_secret'"]),
    "revoked-refresh-token": (
        "refresh_token", lambda org, record, tmp, other: org.revoke(REFRESH_TOKEN) or record,
        SignInError, ["invalid_grant", "expired access/refresh token", "refresh token is expired"]),
    "unauthorized-with-echoed-secret": (
        "client_credentials", lambda org, record, tmp, other: org.fail_next(401, 1, body={
            "error": "invalid_client", "error_description": f"secret {CLIENT_SECRET} rejected"})
        or record,
        SignInError, ["HTTP 401", "invalid_client: secret *** rejected", "'client_secret'"]),
    "server-error": (
        "client_credentials", lambda org, record, tmp, other: org.fail_next(500, 5) or record,
        ServiceUnavailableError, ["HTTP 500", "tried 3 times", "retry later"]),
    "not-json": (
        "client_credentials", lambda org, record, tmp, other: org.fail_next(400, 1) or record,
        ServiceUnavailableError, ["not JSON", "HTTP 400"]),
    "redirect": (
        "client_credentials", lambda org, record, tmp, other: org.fail_next(
            307, 1, body=b"", content_type="text/plain") or record,
        ConfigurationError, ["redirects", "HTTP 307"]),
    "no-endpoint": (
        "client_credentials", lambda org, record, tmp, other: dict(
            record, login_url=org.url + "/wrong"),
        ConfigurationError, ["HTTP 404", "check login_url"]),
    "time-out": (
        "refresh_token", lambda org, record, tmp, other: setattr(org, "delay", 2) or dict(
            record, read_timeout=0.2),
        NetworkError, ["127.0.0.1 sent no answer within 0.2 s", "'read_timeout'"]),
    "refused": (
        "client_credentials", lambda org, record, tmp, other: dict(
            record, login_url=f"http://127.0.0.1:{closed_port()}"),
        NetworkError, ["127.0.0.1 refused the connection"]),
    "proxy-down": (
        "client_credentials", lambda org, record, tmp, other: record,
        NetworkError, ["proxy", "HTTPS_PROXY"]),
}


@pytest.mark.parametrize("case", sorted(SIGN_IN_CASES))
def test_failures_are_mapped(org, records, save_connection, tmp_path, other_rsa_key, monkeypatch,
                             case):
    flow, breaks, error_class, texts = SIGN_IN_CASES[case]
    monkeypatch.setattr(salesforce_auth, "_BACKOFF_BASE", 0.01)
    if case == "proxy-down":
        # Proxy settings are the HTTP client's own: they are honoured, not bypassed.
        monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{closed_port()}")
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
    record = breaks(org, dict(records[flow]), tmp_path, other_rsa_key)
    save_connection(NAME, record)
    with pytest.raises(error_class) as caught:
        get_salesforce_access_info(NAME)
    message = str(caught.value)
    assert f"'{NAME}'" in message
    assert record["login_url"] in message
    for text in texts:
        assert text in message
    shown = full_text(caught.value)
    for secret in (CLIENT_SECRET, REFRESH_TOKEN, "WRONG-SECRET-91", SAVED_TOKEN_MARK):
        assert secret not in shown
    for sent in org.token_requests():
        if "assertion" in sent.form:
            assert sent.form["assertion"] not in shown
            assert sent.form["assertion"].split(".")[2] not in shown


def test_retries_a_busy_endpoint(org, records, save_connection, monkeypatch):
    monkeypatch.setattr(salesforce_auth, "_BACKOFF_BASE", 0.01)
    org.fail_next(503, 2)
    save_connection(NAME, records["client_credentials"])
    assert org.is_valid(get_salesforce_access_info(NAME)["access_token"])
    assert len(org.token_requests()) == 3


def test_proxy_bypass_follows_no_proxy(org, records, save_connection, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{closed_port()}")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    save_connection(NAME, records["client_credentials"])
    assert org.is_valid(get_salesforce_access_info(NAME)["access_token"])


def test_name_resolution_failure(save_connection, monkeypatch):
    def no_such_host(*args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", no_such_host)
    save_connection(NAME, {"connection_type": "salesforce", "client_id": CLIENT_ID,
                           "client_secret": CLIENT_SECRET, "connect_timeout": 1,
                           "login_url": "https://acme.my.salesforce.example"})
    with pytest.raises(NetworkError) as caught:
        get_salesforce_access_info(NAME)
    assert "acme.my.salesforce.example could not be resolved" in str(caught.value)
    assert CLIENT_SECRET not in full_text(caught.value)


@pytest.fixture(scope="module")
def certificate_authority():
    trustme = pytest.importorskip("trustme")
    return trustme.CA()


@pytest.fixture
def tls_org(certificate_authority, rsa_key):
    import ssl

    from emulators.salesforce import SalesforceEmulator

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    certificate_authority.issue_cert("127.0.0.1").configure_cert(context)
    with SalesforceEmulator(ssl_context=context) as emulator:
        emulator.add_client(CLIENT_ID, CLIENT_SECRET)
        yield emulator


def test_tls_certificate_is_verified(tls_org, certificate_authority, save_connection, monkeypatch,
                                     tmp_path):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE", raising=False)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    save_connection(NAME, {"connection_type": "salesforce", "login_url": tls_org.url,
                           "client_id": CLIENT_ID, "client_secret": CLIENT_SECRET,
                           "connect_timeout": 2, "read_timeout": 2})
    with pytest.raises(NetworkError) as caught:
        get_salesforce_access_info(NAME)
    assert "TLS with 127.0.0.1 failed" in str(caught.value)
    assert CLIENT_SECRET not in full_text(caught.value)
    assert tls_org.token_requests() == []

    bundle = tmp_path / "ca.pem"
    certificate_authority.cert_pem.write_to_path(str(bundle))
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
    assert get_salesforce_access_info(NAME)["instance_url"] == tls_org.url


@pytest.mark.parametrize("instance_url", [
    "http://na1.salesforce.com", "ftp://127.0.0.1", "na1.salesforce.com"])
def test_unsafe_instance_url_from_the_endpoint_is_refused(org, records, save_connection,
                                                          instance_url):
    org.instance_url = instance_url
    save_connection(NAME, records["client_credentials"])
    with pytest.raises(SignInError) as caught:
        get_salesforce_access_info(NAME)
    assert "instance URL" in str(caught.value)
    assert SAVED_TOKEN_MARK not in full_text(caught.value)


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:9", "http://[::1]:9", "http://localhost:9", "HTTPS://acme.example"])
def test_loopback_http_and_https_are_accepted(offline_posts, save_connection, url):
    save_connection(NAME, {"connection_type": "salesforce", "client_id": CLIENT_ID,
                           "client_secret": CLIENT_SECRET, "login_url": url})
    get_salesforce_access_info(NAME)
    assert offline_posts[0]["url"] == url + "/services/oauth2/token"


@pytest.fixture
def no_requests(monkeypatch):
    monkeypatch.setattr(requests, "post", lambda *a, **k: pytest.fail("a request was made"))


SALESFORCE = {"connection_type": "salesforce"}
CONFIGURATION_CASES = [
    ("not-saved", None, ["No saved connection named 'crm org'", "connections.toml"]),
    ("snowflake-type", {"account": "x"}, ["type 'snowflake'", "connection_type"]),
    ("password-authenticator", dict(SALESFORCE, authenticator="password", password="pw-123456"),
     ["username-password flow", "jwt_bearer", "client_credentials", "refresh_token"]),
    ("password-only", dict(SALESFORCE, username=USERNAME, password="pw-123456"),
     ["username-password flow", "jwt_bearer"]),
    ("unknown-authenticator", dict(SALESFORCE, authenticator="saml"),
     ["unknown authenticator 'saml'", "jwt_bearer"]),
    ("nothing-to-sign-in-with", dict(SALESFORCE, client_id=CLIENT_ID),
     ["does not say how to sign in", "authenticator"]),
    ("http-login-url", dict(SALESFORCE, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                            login_url="http://login.salesforce.com"),
     ["plain http to login.salesforce.com", "https"]),
    ("credentials-in-login-url", dict(SALESFORCE, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                                      login_url=f"https://u:{CLIENT_SECRET}@login.example"),
     ["'login_url' must be a plain URL"]),
    ("not-a-url", dict(SALESFORCE, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                       login_url="login.salesforce.com"), ["must be an https URL"]),
    ("http-saved-instance", dict(SALESFORCE, authenticator="access_token",
                                 access_token=SAVED_TOKEN_MARK + "abc",
                                 instance_url="http://na1.salesforce.com"),
     ["'instance_url' uses plain http", "https"]),
    ("no-saved-instance", dict(SALESFORCE, authenticator="access_token",
                               access_token=SAVED_TOKEN_MARK + "abc"), ["needs 'instance_url'"]),
    ("missing-client-id", dict(SALESFORCE, client_secret=CLIENT_SECRET), ["needs 'client_id'"]),
    ("missing-username", dict(SALESFORCE, authenticator="jwt_bearer", client_id=CLIENT_ID,
                              private_key_file="KEY"), ["needs 'username'"]),
    ("missing-key-file", dict(SALESFORCE, authenticator="jwt_bearer", client_id=CLIENT_ID,
                              username=USERNAME, private_key_file="/nonexistent/key.p8"),
     ["cannot read private key file /nonexistent/key.p8"]),
    ("wrong-passphrase", dict(SALESFORCE, authenticator="jwt_bearer", client_id=CLIENT_ID,
                              username=USERNAME, private_key_file="ENCRYPTED",
                              private_key_file_pwd="WRONG-PASSPHRASE-77"),
     ["passphrase is wrong"]),
    ("unset-secret-variable", dict(SALESFORCE, client_id=CLIENT_ID,
                                   client_secret_env="QOR_TEST_UNSET_VARIABLE"),
     ["QOR_TEST_UNSET_VARIABLE", "not set"]),
    ("bad-timeout", dict(SALESFORCE, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                         read_timeout=0), ["'read_timeout' must be a number of seconds"]),
    ("bool-timeout", dict(SALESFORCE, client_id=CLIENT_ID, client_secret=CLIENT_SECRET,
                          connect_timeout=True), ["'connect_timeout'"]),
]


@pytest.mark.parametrize("case, record, texts", CONFIGURATION_CASES,
                         ids=[case[0] for case in CONFIGURATION_CASES])
def test_configuration_errors(no_requests, save_connection, write_store, rsa_key, tmp_path,
                              monkeypatch, case, record, texts):
    monkeypatch.delenv("QOR_TEST_UNSET_VARIABLE", raising=False)
    if record is None:
        write_store('[other]\nconnection_type = "salesforce"\n')
    else:
        record = dict(record)
        if record.get("private_key_file") == "KEY":
            record["private_key_file"] = str(rsa_key.write(tmp_path))
        elif record.get("private_key_file") == "ENCRYPTED":
            record["private_key_file"] = str(rsa_key.write(tmp_path, encrypted=True))
        save_connection(NAME, record)
    with pytest.raises(ConfigurationError) as caught:
        get_salesforce_access_info(NAME)
    message = str(caught.value)
    assert f"'{NAME}'" in message
    for text in texts:
        assert text in message
    shown = full_text(caught.value)
    for secret in (CLIENT_SECRET, SAVED_TOKEN_MARK, "pw-123456", "WRONG-PASSPHRASE-77",
                   rsa_key.PASSPHRASE):
        assert secret not in shown


def test_non_rsa_key_is_refused(no_requests, save_connection, tmp_path):
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.generate_private_key(ec.SECP256R1(), default_backend())
    path = tmp_path / "ec.p8"
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    save_connection(NAME, {"connection_type": "salesforce", "client_id": CLIENT_ID,
                           "username": USERNAME, "private_key_file": str(path)})
    with pytest.raises(ConfigurationError, match="needs an RSA private key"):
        get_salesforce_access_info(NAME)


def test_store_errors_pass_through(write_store):
    write_store("[crm org]\nbroken")
    with pytest.raises(ConfigurationError, match="not valid TOML"):
        get_salesforce_access_info(NAME)


def test_http_libraries_are_imported_only_when_used():
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "src")
    code = ("import sys; import qor.user.salesforce_auth, qor.user.connections; "
            "print([m for m in ('requests', 'jwt', 'cryptography') if m in sys.modules])")
    output = subprocess.run(
        [sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=src),
        stdout=subprocess.PIPE, check=True, universal_newlines=True, timeout=60,
    ).stdout
    assert output.strip() == "[]"
