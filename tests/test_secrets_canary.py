"""Canary secrets of every kind, saved through `NAME_env` variables and key files, against
every path of the product: the command module's `connect` (bound to the real services) on each
way to succeed or fail, the services themselves, and the `qor` command line against both
emulators with faults injected. No canary, nor its URL-encoded or base64 form, nor a line of a
private key, may show in standard output, standard error or any exception's text.

What the services' own error texts hold is also proved per service (tests/user); this module
proves it for whole runs, tracebacks included, and for the secrets that only a run produces
(assertions, minted JWTs, bearer tokens handed out by the token endpoint).
"""

import base64
import importlib
import os
import socket
import subprocess
import sys
import traceback
from urllib.parse import quote, quote_plus

import pytest

from emulators.keys import new_key_pair
from emulators.salesforce import SalesforceEmulator
from emulators.snowflake import SnowflakeEmulator
from leaks import private_key_lines, sent_secrets
from paths import SRC

pytestmark = pytest.mark.usefixtures("isolated_home")

# Characters that URL-encoding and base64 both change, so that every form is looked for.
PAT = "pat+Canary/1f2e3d=PAT"
OAUTH = "oauth+Canary/4c5b6a=OAUTH"
PASSPHRASE = "pass+Canary/7d8e9f=PHRASE"
WRONG_PASSPHRASE = "wrongpass+Canary/0a1b=PHRASE"
REFUSED_PAT = "refusedpat+Canary/2c3d=PAT"
CLIENT_SECRET = "client+Canary/5e6f=SECRET"
WRONG_CLIENT_SECRET = "wrongclient+Canary/7a8b=SECRET"
REFRESH_TOKEN = "refresh+Canary/9c0d=REFRESH"
UNKNOWN_REFRESH_TOKEN = "unknownrefresh+Canary/1e2f=REFRESH"
REVOKED_ACCESS_TOKEN = "00Dcanary!revoked+Canary/3a4b=ACCESS"

ENVIRONMENT = {
    "CANARY_PAT": PAT, "CANARY_OAUTH": OAUTH, "CANARY_KEY_PWD": PASSPHRASE,
    "CANARY_WRONG_KEY_PWD": WRONG_PASSPHRASE, "CANARY_REFUSED_PAT": REFUSED_PAT,
    "CANARY_CLIENT_SECRET": CLIENT_SECRET, "CANARY_WRONG_CLIENT_SECRET": WRONG_CLIENT_SECRET,
    "CANARY_REFRESH": REFRESH_TOKEN, "CANARY_UNKNOWN_REFRESH": UNKNOWN_REFRESH_TOKEN,
    "CANARY_REVOKED_ACCESS": REVOKED_ACCESS_TOKEN,
}

ACCOUNT = "myorg-canary"
SNOWFLAKE_USER = "canary_bot"
JWT_CLIENT = "3MVG9-canary-jwt"
SECRET_CLIENT = "3MVG9-canary-secret"
REFRESH_CLIENT = "3MVG9-canary-refresh"
SALESFORCE_USER = "canary@example.com"


def forms(secret):
    """The secret as it could leak: as it is, URL-encoded (path and form style), base64."""
    raw = secret.encode("utf-8")
    return {secret, quote(secret, safe=""), quote_plus(secret), base64.b64encode(raw).decode("ascii"),
            base64.urlsafe_b64encode(raw).decode("ascii").rstrip("=")}


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def encrypted(private_pem, passphrase):
    from cryptography.hazmat.backends import default_backend
    from cryptography.hazmat.primitives import serialization

    key = serialization.load_pem_private_key(private_pem, password=None, backend=default_backend())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.BestAvailableEncryption(passphrase.encode("utf-8")))


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """Both emulators, the key files (Snowflake keys encrypted with the canary passphrase)
    and the PEM lines that must never show."""
    directory = tmp_path_factory.mktemp("canary-keys")
    pems = {role: new_key_pair() for role in ("snowflake", "salesforce", "unknown")}
    files = {}
    contents = {
        "snowflake": encrypted(pems["snowflake"][0], PASSPHRASE),
        "unknown": encrypted(pems["unknown"][0], PASSPHRASE),
        "salesforce": pems["salesforce"][0],
        "salesforce-unknown": pems["unknown"][0],
    }
    for role, data in contents.items():
        path = directory / (role + ".p8")
        path.write_bytes(data)
        os.chmod(str(path), 0o600)
        files[role] = str(path)
    key_lines = set().union(*(private_key_lines(data) for data in
                              list(contents.values()) + [pem for pem, _ in pems.values()]))
    with SnowflakeEmulator() as snowflake, SalesforceEmulator() as salesforce:
        snowflake.add_keypair_user(ACCOUNT, SNOWFLAKE_USER, pems["snowflake"][1])
        snowflake.add_token(PAT, "PROGRAMMATIC_ACCESS_TOKEN")
        snowflake.add_token(OAUTH, "OAUTH")
        salesforce.add_jwt_app(JWT_CLIENT, pems["salesforce"][1], [SALESFORCE_USER])
        salesforce.add_client(SECRET_CLIENT, CLIENT_SECRET)
        salesforce.add_client(REFRESH_CLIENT, CLIENT_SECRET)
        salesforce.add_refresh_token(REFRESH_CLIENT, REFRESH_TOKEN)
        yield {"snowflake": snowflake, "salesforce": salesforce, "files": files,
               "key_lines": key_lines, "access_token": salesforce.issue_token()}


def connections_of(world):
    """Every saved connection of the canary store: name -> record. Secrets only through
    `_env` variables and key files, as a careful user keeps them."""
    snowflake, salesforce, files = world["snowflake"], world["salesforce"], world["files"]
    base = {"connection_type": "snowflake", "account": ACCOUNT, "user": SNOWFLAKE_USER,
            "host": snowflake.host, "port": snowflake.port, "protocol": "http",
            "connect_timeout": 2, "statement_timeout": 0.5}
    crm = {"connection_type": "salesforce", "login_url": salesforce.login_url,
           "connect_timeout": 2, "read_timeout": 3}
    jwt = dict(crm, authenticator="jwt_bearer", client_id=JWT_CLIENT, username=SALESFORCE_USER,
               private_key_file=files["salesforce"])
    secret = dict(crm, authenticator="client_credentials", client_id=SECRET_CLIENT,
                  client_secret_env="CANARY_CLIENT_SECRET")
    return {
        "wh-pat": dict(base, authenticator="PROGRAMMATIC_ACCESS_TOKEN", token_env="CANARY_PAT"),
        "wh-oauth": dict(base, authenticator="OAUTH", token_env="CANARY_OAUTH"),
        "wh-keypair": dict(base, private_key_file=files["snowflake"],
                           private_key_file_pwd_env="CANARY_KEY_PWD"),
        "wh-wrong-key": dict(base, private_key_file=files["unknown"],
                             private_key_file_pwd_env="CANARY_KEY_PWD"),
        "wh-wrong-passphrase": dict(base, private_key_file=files["snowflake"],
                                    private_key_file_pwd_env="CANARY_WRONG_KEY_PWD"),
        "wh-refused-token": dict(base, authenticator="PROGRAMMATIC_ACCESS_TOKEN",
                                 token_env="CANARY_REFUSED_PAT"),
        "wh-unreachable": dict(base, authenticator="OAUTH", token_env="CANARY_OAUTH",
                               port=closed_port(), connect_timeout=1),
        "crm-jwt": jwt,
        "crm-jwt-wrong-key": dict(jwt, private_key_file=files["salesforce-unknown"]),
        "crm-client": secret,
        "crm-wrong-secret": dict(secret, client_secret_env="CANARY_WRONG_CLIENT_SECRET"),
        "crm-refresh": dict(crm, authenticator="refresh_token", client_id=REFRESH_CLIENT,
                            refresh_token_env="CANARY_REFRESH", client_secret_env="CANARY_CLIENT_SECRET"),
        "crm-unknown-refresh": dict(crm, authenticator="refresh_token", client_id=REFRESH_CLIENT,
                                    refresh_token_env="CANARY_UNKNOWN_REFRESH"),
        "crm-access": {"connection_type": "salesforce", "authenticator": "access_token",
                       "access_token_env": "CANARY_ACCESS", "instance_url": salesforce.url},
        "crm-revoked-access": {"connection_type": "salesforce", "authenticator": "access_token",
                               "access_token_env": "CANARY_REVOKED_ACCESS", "instance_url": salesforce.url},
        "crm-unreachable": dict(secret, login_url="http://127.0.0.1:%d" % closed_port(), connect_timeout=1),
    }


@pytest.fixture
def canary(world, write_store, monkeypatch):
    """The canary store saved and its variables set; `check(text, ...)` fails on any secret
    in the texts: the canaries, what the emulators received as credentials so far, key lines."""
    snowflake, salesforce = world["snowflake"], world["salesforce"]
    inject(world, None, None)  # no fault left over from an earlier test
    salesforce.clear_requests()
    for variable, value in dict(ENVIRONMENT, CANARY_ACCESS=world["access_token"]).items():
        monkeypatch.setenv(variable, value)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
    saved = connections_of(world)
    write_store(list(saved.items()))

    def secrets():
        return set(ENVIRONMENT.values()) | {world["access_token"]} | sent_secrets(snowflake, salesforce)

    def check(*texts):
        shown = "\n".join(texts)
        assert "PRIVATE KEY" not in shown
        for line in world["key_lines"]:
            assert line not in shown, "a line of a private key shows"
        for secret in secrets():
            for form in forms(secret):
                assert form not in shown, "a secret shows (%s...)" % secret[:6]

    return {"names": sorted(saved), "check": check, "secrets": secrets}


def exception_texts(error):
    """The traceback as printed, and the text and repr of every exception chained to `error`,
    causes and contexts alike (a suppressed context is still there for a debugger or a log)."""
    texts = ["".join(traceback.format_exception(type(error), error, error.__traceback__))]
    seen, pending = set(), [error]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        texts += [str(current), repr(current)] + [repr(arg) for arg in current.args]
        pending += [current.__cause__, current.__context__]
    return texts


@pytest.fixture
def command(monkeypatch):
    """The command module, its `connect` bound to the real services whatever loaded it first."""
    from qor.user import auth, connections, salesforce_auth

    module = importlib.import_module("qor.cli.commands.connect")
    monkeypatch.setattr(module, "load_connection", connections.load_connection)
    monkeypatch.setattr(module, "create_session", auth.create_session)
    monkeypatch.setattr(module, "get_salesforce_access_info", salesforce_auth.get_salesforce_access_info)
    return module


# What each working connection sends that a server could quote back.
SENT = {"wh-pat": [PAT], "wh-oauth": [OAUTH], "wh-keypair": [], "crm-jwt": [],
        "crm-client": [CLIENT_SECRET], "crm-refresh": [REFRESH_TOKEN, CLIENT_SECRET], "crm-access": []}
WORKING = sorted(SENT)


def inject(world, fault, name):
    """Makes the service of connection `name` fail once in the way `fault` says."""
    snowflake, salesforce = world["snowflake"], world["salesforce"]
    with salesforce._lock:  # faults not taken by the previous connection
        del salesforce._failures[:]
    snowflake.reset()
    if fault is None:
        return
    # A server that quotes what it was sent: as it came, and URL-encoded as in a form.
    echoed = "refused " + " ".join(
        form for secret in SENT.get(name, []) for form in (secret, quote(secret, safe=""), quote_plus(secret)))
    sobjects, token = "/services/data/v58.0/sobjects", "/services/oauth2/token"
    if fault == "401":
        snowflake.fail(401)
        salesforce.fail_next(401, path=sobjects,
                             body=[{"message": "Session expired or invalid", "errorCode": "INVALID_SESSION_ID"}])
    elif fault == "500":
        snowflake.fail(500, times=100)  # until the statement's deadline
        salesforce.fail_next(500, count=3, path=token)
        salesforce.fail_next(500, path=sobjects)
    elif fault == "malformed":
        snowflake.fail("malformed")
        salesforce.fail_next(200, path=token, body=b"<html>portal</html>", content_type="text/html")
    elif fault == "echo":
        snowflake.fail(401, body={"code": "390303", "message": echoed})
        salesforce.fail_next(400, path=token, body={"error": "invalid_client", "error_description": echoed})
        salesforce.fail_next(401, path=sobjects, body=[{"message": echoed, "errorCode": "INVALID_SESSION_ID"}])


# Every connection, working or refused by its own settings; then the working ones with their
# services failing.
@pytest.mark.parametrize("fault", [None, "401", "500", "malformed", "echo"])
def test_connect_shows_no_secret(canary, world, command, capsys, fault):
    results = {}
    for name in canary["names"] if fault is None else WORKING:
        inject(world, fault, name)
        results[name] = command.connect(name)
        out, err = capsys.readouterr()
        canary["check"](out, err)
    if fault is None:
        assert sorted(name for name, result in results.items() if result == 0) == WORKING
    elif fault != "malformed":
        assert set(results.values()) == {1}


@pytest.mark.parametrize("fault", [None, "401", "500", "echo"])
def test_services_raise_no_secret(canary, world, fault):
    from qor.user import auth, salesforce_auth

    failed = set()
    for name in canary["names"] if fault is None else WORKING:
        inject(world, fault, name)
        try:
            if name.startswith("wh-"):
                session = auth.create_session(connection_name=name)
                try:
                    canary["check"](repr(session), repr(session.sql("SELECT CURRENT_VERSION()")))
                    session.sql("SELECT CURRENT_VERSION()").collect()
                finally:
                    session.close()
            else:
                info = salesforce_auth.get_salesforce_access_info(name)
                assert set(info) == {"access_token", "instance_url"}
        except Exception as error:
            failed.add(name)
            canary["check"](*exception_texts(error))
    if fault is None:  # a saved token is only tried by the check
        assert sorted(set(canary["names"]) - failed) == sorted(WORKING + ["crm-revoked-access"])


def test_handler_traceback_shows_no_secret(canary, command, monkeypatch, capsys):
    """A service error raised `from None` over one that quotes a secret: `connect` prints
    the text and the traceback, and the hidden context must stay hidden in both."""
    from qor.user.errors import StoreError

    def load_connection(name):
        try:
            raise ValueError("decrypting with " + PASSPHRASE)
        except ValueError:
            raise StoreError("the store cannot be read") from None

    monkeypatch.setattr(command, "load_connection", load_connection)
    assert command.connect("wh-pat") == 1
    out, err = capsys.readouterr()
    assert out == "Error verifying connection: the store cannot be read\n"
    assert err.startswith("Traceback (most recent call last):\n")
    canary["check"](out, err)


def run_qor(*arguments):
    environment = dict(os.environ, PYTHONPATH=SRC, PYTHONIOENCODING="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "qor"] + list(arguments), env=environment, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
    )
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def test_command_line_shows_no_secret(canary, world):
    code, out, err = run_qor("connect", "--all")
    assert code == 1
    # Minted JWTs, assertions and the bearer tokens handed out are looked for too.
    assert len(canary["secrets"]()) >= len(ENVIRONMENT) + 1 + 5
    assert "7 of %d connections verified." % len(canary["names"]) in out
    canary["check"](out, err)
    for name in ("wh-keypair", "wh-wrong-passphrase", "crm-jwt", "crm-wrong-secret", "crm-revoked-access"):
        code, out, err = run_qor("connect", name)
        canary["check"](out, err)
    for name in ("wh-pat", "crm-client"):
        inject(world, "echo", name)
        code, out, err = run_qor("connect", name)
        assert code == 1
        canary["check"](out, err)
    code, out, err = run_qor("connections")
    assert code == 0 and "crm-refresh" in out
    canary["check"](out, err)


# Damaged stores that hold secrets inline: every error about them names the file, never a value.
BAD_STORES = {
    "group-readable": ('[w]\ntoken = "%s"\n' % PAT, 0o640),
    "not-toml-at-the-secret": ('[w]\ntoken = %s\n' % PAT, 0o600),
    "unterminated-secret": ('[w]\nclient_secret = "%s\n' % CLIENT_SECRET, 0o600),
    "not-utf-8": ('[w]\nrefresh_token = "%s\xff"\n' % REFRESH_TOKEN, 0o600),
    "secret-as-a-top-level-value": ('access_token = "%s"\n' % REVOKED_ACCESS_TOKEN, 0o600),
}


@pytest.mark.parametrize("store", sorted(BAD_STORES))
def test_damaged_store_shows_no_secret(canary, tmp_path, monkeypatch, command, capsys, store):
    text, mode = BAD_STORES[store]
    path = tmp_path / "bad.toml"
    path.write_bytes(text.encode("utf-8").replace("\xff".encode("utf-8"), b"\xff"))
    os.chmod(str(path), mode)
    monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(path))
    outputs = []
    for arguments in (("connect", "w"), ("connect", "--all"), ("connections",)):
        code, out, err = run_qor(*arguments)
        assert code == 1
        outputs += [out, err]
    assert command.connect("w") == 1
    outputs += list(capsys.readouterr())
    canary["check"](*outputs)
    assert any(str(path) in output for output in outputs)
