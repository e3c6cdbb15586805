"""The real `qor connect` against emulators that misbehave: stalls, resets, throttling,
broken and oversized answers, certificates. Every run must end, by itself and soon, with
the right verdict and without a secret in its output."""

import os
import re
import subprocess
import sys

import pytest

from emulators.salesforce import SOBJECTS_PATH, TOKEN_PATH, SalesforceEmulator
from emulators.snowflake import SnowflakeEmulator
from leaks import SECRET_SHAPES, private_key_lines, sent_secrets
from paths import SRC
from stores import toml_table

pytestmark = pytest.mark.usefixtures("isolated_home")

ACCOUNT = "myorg-analytics"
SNOWFLAKE_USER = "ci_bot"
CLIENT_ID = "3MVG9-qor-fault-app"
CLIENT_SECRET = "fault-client-secret-4b1d0c"
SALESFORCE_USER = "integration@example.com"
FAILED = "\u2717 Connection verification failed: "
VERIFIED = "\u2713 Connection verified successfully!"
# Far above the few seconds a case takes: reaching it means the command hung.
HANG = 60


def _snowflake_emulator(pems, ssl_context=None):
    emulator = SnowflakeEmulator(version="8.40.1", ssl_context=ssl_context)
    emulator.add_keypair_user(ACCOUNT, SNOWFLAKE_USER, pems["snowflake"][1])
    return emulator


def _salesforce_emulator(pems, ssl_context=None):
    emulator = SalesforceEmulator(ssl_context=ssl_context)
    emulator.add_jwt_app(CLIENT_ID, pems["salesforce"][1], [SALESFORCE_USER])
    emulator.add_client(CLIENT_ID, CLIENT_SECRET)
    return emulator


@pytest.fixture(scope="module")
def services(keys):
    """One plain-http emulator of each service, shared by the module."""
    _, pems = keys
    with _snowflake_emulator(pems) as snowflake, _salesforce_emulator(pems) as salesforce:
        yield snowflake, salesforce


@pytest.fixture(scope="module")
def authority():
    trustme = pytest.importorskip("trustme")
    return trustme.CA()


class Setting:
    """What one case works with: the shared emulators, fresh HTTPS ones on demand, and the
    environment of the command."""

    def __init__(self, keys, services, tmp_path, request):
        self.files, self.pems = keys
        self.snowflake, self.salesforce = services
        self.tmp_path = tmp_path
        self.env = {}
        self._request = request
        self._started = []

    def tls(self, service, host_name="127.0.0.1", trusted=True):
        """A new HTTPS emulator of `service` whose certificate, from a test authority, is
        for `host_name`; the command trusts that authority when `trusted`."""
        import ssl

        authority = self._request.getfixturevalue("authority")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        authority.issue_cert(host_name).configure_cert(context)
        make = _snowflake_emulator if service == "snowflake" else _salesforce_emulator
        emulator = make(self.pems, ssl_context=context).start()
        self._started.append(emulator)
        if trusted:
            bundle = self.tmp_path / "ca.pem"
            authority.cert_pem.write_to_path(str(bundle))
            self.env["REQUESTS_CA_BUNDLE"] = str(bundle)
        return emulator

    def emulators(self):
        return [self.snowflake, self.salesforce] + self._started

    def stop(self):
        for emulator in self._started:
            emulator.stop()


@pytest.fixture
def setting(keys, services, tmp_path, request):
    snowflake, salesforce = services
    snowflake.reset()
    salesforce.clear_faults()
    salesforce.clear_requests()
    salesforce.instance_url = None
    current = Setting(keys, services, tmp_path, request)
    yield current
    current.stop()
    snowflake.reset()
    salesforce.clear_faults()
    salesforce.instance_url = None


def snowflake_record(setting, emulator=None, key_role="snowflake"):
    emulator = emulator or setting.snowflake
    scheme, _, _ = emulator.url.partition("://")
    # Short limits: reads give up after 3 s, retries and polls after 3 s in all.
    return {
        "connection_type": "snowflake", "account": ACCOUNT, "user": SNOWFLAKE_USER,
        "private_key_file": setting.files[key_role], "host": emulator.host,
        "port": emulator.port, "protocol": scheme, "database": "ANALYTICS", "schema": "PUBLIC",
        "connect_timeout": 2, "statement_timeout": 2,
    }


def salesforce_record(setting, emulator=None, authenticator="jwt_bearer"):
    emulator = emulator or setting.salesforce
    record = {
        "connection_type": "salesforce", "authenticator": authenticator,
        "login_url": emulator.login_url, "client_id": CLIENT_ID,
        "connect_timeout": 2, "read_timeout": 1,
    }
    if authenticator == "jwt_bearer":
        record.update(username=SALESFORCE_USER, private_key_file=setting.files["salesforce"])
    else:
        record["client_secret"] = CLIENT_SECRET
    return record


def write_home(directory, connections):
    """A QOR_HOME holding connections.toml (0600) with `connections`, (name, record) pairs."""
    directory.mkdir(exist_ok=True)
    path = directory / "connections.toml"
    path.write_text("\n".join(toml_table(name, record) for name, record in connections),
                    encoding="utf-8")
    os.chmod(str(path), 0o600)
    return directory


def command_env(home, extra=None):
    environment = dict(os.environ, PYTHONPATH=SRC, PYTHONIOENCODING="utf-8", QOR_HOME=str(home))
    for name in ("QOR_CONNECTIONS_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        environment.pop(name, None)
    environment["NO_PROXY"] = environment["no_proxy"] = "127.0.0.1,localhost"
    environment.update(extra or {})
    return environment


def start_connect(name, home, extra_env=None):
    return subprocess.Popen(
        [sys.executable, "-m", "qor", "connect", name], cwd=str(home),
        env=command_env(home, extra_env), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )


def finish(process, timeout=HANG):
    """(exit code, stdout, stderr) of a started command; a hang fails the test."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"qor connect did not end within {timeout} s")
    return process.returncode, stdout.decode("utf-8"), stderr.decode("utf-8")


def secrets_seen(emulators, keys):
    """Every secret that went over the wire or sits in a key file."""
    _, pems = keys
    found = {CLIENT_SECRET} | sent_secrets(*emulators)
    for private_pem, _ in pems.values():
        found |= private_key_lines(private_pem)
    return found


def assert_no_secret(output, emulators, keys):
    assert SECRET_SHAPES.search(output) is None, "secret-shaped text in the output of qor"
    leaked = [secret for secret in secrets_seen(emulators, keys) if secret in output]
    assert not leaked, "a secret in the output of qor"


def assert_verdict(code, stdout, stderr, expected):
    """`expected`: None for a verified connection, else a regular expression the one
    failure line must match after its prefix."""
    lines = stdout.splitlines()
    assert stderr == ""
    if expected is None:
        assert VERIFIED in lines, stdout
        assert not any(line.startswith(FAILED) for line in lines), stdout
        assert code == 0
        return
    failures = [line for line in lines if line.startswith(FAILED)]
    assert len(failures) == 1, stdout
    assert re.search(expected, failures[0][len(FAILED):]), failures[0]
    assert lines[-2:] == [failures[0], ""]
    assert VERIFIED not in lines
    assert code == 1


# -- the faults ------------------------------------------------------------------------------
#
# Each case arranges its fault and returns the saved connection; the expectation is None
# (verified) or what the failure line must say. Snowflake limits: 3 s per read and for the
# whole statement; Salesforce token request: 1 s per read, 6 s in all.

def sf(how, **options):
    def arrange(s):
        s.snowflake.disrupt(how, **options)
        return snowflake_record(s)
    return arrange


def sf_slow(seconds):
    def arrange(s):
        s.snowflake.slow(seconds)
        return snowflake_record(s)
    return arrange


def sf_second(how):
    def arrange(s):
        s.snowflake.slow(0)  # lets the first statement through untouched
        s.snowflake.disrupt(how)
        return snowflake_record(s)
    return arrange


def sf_status(status, times):
    def arrange(s):
        s.snowflake.fail(status, times=times, kind="any")
        return snowflake_record(s)
    return arrange


def token(how, **options):
    def arrange(s):
        s.salesforce.disrupt(how, path=TOKEN_PATH, **options)
        return salesforce_record(s)
    return arrange


def token_status(status, count, authenticator="jwt_bearer"):
    def arrange(s):
        s.salesforce.fail_next(status, count=count, path=TOKEN_PATH)
        return salesforce_record(s, authenticator=authenticator)
    return arrange


def rest(how):
    def arrange(s):
        s.salesforce.disrupt(how, path=SOBJECTS_PATH)
        return salesforce_record(s)
    return arrange


def rest_status(status):
    def arrange(s):
        s.salesforce.fail_next(status, count=10000, path=SOBJECTS_PATH)
        return salesforce_record(s)
    return arrange


def tls(service, host_name="127.0.0.1", trusted=True):
    def arrange(s):
        emulator = s.tls(service, host_name, trusted)
        if service == "snowflake":
            return snowflake_record(s, emulator)
        return salesforce_record(s, emulator)
    return arrange


def tls_instance(host_name):
    """Sign-in at a trusted login URL, then an instance whose certificate is for another
    host."""
    def arrange(s):
        login = s.tls("salesforce")
        instance = s.tls("salesforce", host_name)
        login.instance_url = instance.url
        return salesforce_record(s, login)
    return arrange


BAD_HOST_CERTIFICATE = r"the certificate is not valid for this host name"
UNTRUSTED_CERTIFICATE = r"the certificate is not signed by a trusted certificate authority"

CASES = [
    # Snowflake statements.
    ("snowflake", "stall", sf("stall"),
     r"Snowflake at 127\.0\.0\.1:\d+ .*no answer within 3 s \(timed out\)"),
    ("snowflake", "answer after the deadline", sf_slow(8), r"no answer within 3 s \(timed out\)"),
    ("snowflake", "trickle", sf("trickle", interval=0.2),
     r"not complete in time \(deadline of 3 s .*timed out\)"),
    ("snowflake", "reset", sf("reset"), r"Snowflake at 127\.0\.0\.1:\d+ .*connection was reset"),
    ("snowflake", "reset in the body", sf("reset-in-body"), r"Snowflake at .*(cut off|dropped)"),
    ("snowflake", "reset at the second statement", sf_second("reset"), r"connection was reset"),
    ("snowflake", "truncated at the second statement", sf_second("truncated"), r"cut off"),
    ("snowflake", "429 throughout", sf_status(429, 10000),
     r"stayed unavailable .*too many requests.*try again later"),
    ("snowflake", "500 throughout", sf_status(500, 10000), r"stayed unavailable .*HTTP 500"),
    ("snowflake", "503 throughout", sf_status(503, 10000), r"stayed unavailable .*HTTP 503"),
    ("snowflake", "429 twice", sf_status(429, 2), None),
    ("snowflake", "500 twice", sf_status(500, 2), None),
    ("snowflake", "503 twice", sf_status(503, 2), None),
    ("snowflake", "malformed JSON", sf("malformed-json"),
     r"answered HTTP 200 with a body that is not JSON \(application/json\)"),
    ("snowflake", "truncated JSON", sf("truncated"), r"cut off"),
    ("snowflake", "huge body", sf("huge", size=200 * 1024 * 1024), r"over the limit of 64 MiB"),
    ("snowflake", "endless body", sf("endless"), r"over the limit of 64 MiB"),
    ("snowflake", "TLS, trusted authority", tls("snowflake"), None),
    ("snowflake", "TLS, certificate for another host", tls("snowflake", "wrong.example"),
     BAD_HOST_CERTIFICATE),
    ("snowflake", "TLS, unknown authority", tls("snowflake", trusted=False),
     UNTRUSTED_CERTIFICATE),
    # Salesforce token endpoint.
    ("salesforce", "token stall", token("stall"), r"127\.0\.0\.1 sent no answer within 1 s"),
    ("salesforce", "token trickle", token("trickle", interval=0.2),
     r"not complete in time \(timed out after 6 s\)"),
    ("salesforce", "token reset", token("reset"), r"the connection to 127\.0\.0\.1 was reset"),
    ("salesforce", "token reset in the body", token("reset-in-body"), r"cut off|dropped"),
    ("salesforce", "token 429 throughout", token_status(429, 10000),
     r"answered HTTP 429 .*tried 3 times"),
    ("salesforce", "token 500 throughout", token_status(500, 10000),
     r"answered HTTP 500 .*tried 3 times"),
    ("salesforce", "token 503 throughout", token_status(503, 10000, "client_credentials"),
     r"answered HTTP 503 .*tried 3 times.*retry later"),
    ("salesforce", "token 429 twice", token_status(429, 2), None),
    ("salesforce", "token 503 twice", token_status(503, 2, "client_credentials"), None),
    ("salesforce", "token malformed JSON", token("malformed-json"),
     r"gave a response that is not JSON \(HTTP 200\)"),
    ("salesforce", "token truncated JSON", token("truncated"), r"cut off"),
    ("salesforce", "token huge body", token("huge", size=32 * 1024 * 1024),
     r"over the limit of 1 MiB"),
    ("salesforce", "token endless body", token("endless"), r"over the limit of 1 MiB"),
    ("salesforce", "TLS, trusted authority", tls("salesforce"), None),
    ("salesforce", "TLS, certificate for another host", tls("salesforce", "wrong.example"),
     r"TLS with 127\.0\.0\.1 failed: " + BAD_HOST_CERTIFICATE),
    ("salesforce", "TLS, unknown authority", tls("salesforce", trusted=False),
     r"TLS with 127\.0\.0\.1 failed: " + UNTRUSTED_CERTIFICATE),
    # Salesforce REST call after a good sign-in: the check reports the HTTP client's words.
    # Only the status counts, so a body that is slow, huge or without end is never waited for.
    ("salesforce", "REST reset", rest("reset"), r"Connection (aborted|reset)"),
    ("salesforce", "REST trickle", rest("trickle"), None),
    ("salesforce", "REST huge body", rest("huge"), None),
    ("salesforce", "REST endless body", rest("endless"), None),
    ("salesforce", "REST 429", rest_status(429), r"^429 Client Error: .* for url: http://"),
    ("salesforce", "REST 500", rest_status(500), r"^500 Server Error: .* for url: http://"),
    ("salesforce", "REST 503", rest_status(503), r"^503 Server Error: .* for url: http://"),
    ("salesforce", "REST TLS, certificate for another host", tls_instance("wrong.example"),
     r"SSLError\(.*(certificate|doesn.t match)"),
]


@pytest.mark.parametrize(
    "service, arrange, expected",
    [pytest.param(service, arrange, expected, id=f"{service}: {fault}")
     for service, fault, arrange, expected in CASES],
)
def test_fault_ends_the_command_with_the_right_verdict(setting, keys, tmp_path, service,
                                                       arrange, expected):
    record = arrange(setting)
    home = write_home(tmp_path / "qor", [("target", record)])
    code, stdout, stderr = finish(start_connect("target", home, setting.env))
    kind = "Snowflake" if service == "snowflake" else "Salesforce"
    assert stdout.startswith("=" * 60 + f"\nVerifying {kind} Connection: target\n")
    assert_verdict(code, stdout, stderr, expected)
    assert_no_secret(stdout + stderr, setting.emulators(), keys)


# -- many at once ----------------------------------------------------------------------------

def test_parallel_commands_against_shared_emulators(setting, keys, tmp_path):
    """Mixed commands at the same time: each gets its own verdict, none waits for another's
    slow answer."""
    snowflake, salesforce = setting.snowflake, setting.salesforce
    closed_port = _closed_port()
    revoked = salesforce.issue_token()
    salesforce.revoke(revoked)
    kinds = {
        "warehouse": (snowflake_record(setting), None),
        "stale key": (snowflake_record(setting, key_role="unknown"),
                      r"refused the sign-in .*390144"),
        "closed port": (dict(snowflake_record(setting), port=closed_port),
                        r"connection was refused"),
        "crm": (salesforce_record(setting), None),
        "crm client": (salesforce_record(setting, authenticator="client_credentials"), None),
        "crm wrong user": (dict(salesforce_record(setting), username="nobody@example.com"),
                           r"refused the sign-in .*invalid_grant"),
        "crm revoked": ({"connection_type": "salesforce", "authenticator": "access_token",
                         "access_token": revoked, "instance_url": salesforce.url},
                        r"^401 Client Error"),
    }
    plan = ["warehouse", "crm", "stale key", "crm client", "warehouse", "crm wrong user",
            "closed port", "crm", "warehouse", "crm revoked", "crm client", "stale key",
            "warehouse", "crm", "crm wrong user", "warehouse", "crm client", "closed port",
            "crm", "warehouse"]
    names = [f"{kind} {index}" for index, kind in enumerate(plan)]
    home = write_home(tmp_path / "qor",
                      [(name, kinds[kind][0]) for name, kind in zip(names, plan)])
    # Slow answers keep requests of different commands in the emulators at once.
    snowflake.slow(1, times=3, kind="any")
    salesforce.delay = 0.5
    try:
        processes = [start_connect(name, home) for name in names]
        outcomes = [finish(process, timeout=180) for process in processes]
    finally:
        salesforce.delay = 0.0
    for name, kind, (code, stdout, stderr) in zip(names, plan, outcomes):
        label = kinds[kind][0]["connection_type"].capitalize()
        assert f"Verifying {label} Connection: {name}\n" in stdout
        assert_verdict(code, stdout, stderr, kinds[kind][1])
        assert_no_secret(stdout + stderr, setting.emulators(), keys)
    # Three statements per verified warehouse, one per refused key.
    assert len(snowflake.statement_requests()) == 3 * plan.count("warehouse") + plan.count(
        "stale key")


def _closed_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
