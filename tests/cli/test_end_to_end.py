"""The real `qor` command, run as a subprocess, against both local emulators."""

import os
import subprocess
import sys

import pytest

from emulators.salesforce import SalesforceEmulator
from emulators.snowflake import SnowflakeEmulator
from leaks import SECRET_SHAPES, private_key_lines, sent_secrets
from paths import SRC

pytestmark = pytest.mark.usefixtures("isolated_home")

SEPARATOR = "=" * 60
ACCOUNT = "myorg-analytics"
SNOWFLAKE_USER = "ci_bot"
CLIENT_ID = "3MVG9-qor-test-app"
SALESFORCE_USER = "integration@example.com"


@pytest.fixture(scope="module")
def snowflake_service(keys):
    _, pems = keys
    with SnowflakeEmulator(version="8.40.1") as emulator:
        emulator.add_keypair_user(ACCOUNT, SNOWFLAKE_USER, pems["snowflake"][1])
        yield emulator


@pytest.fixture(scope="module")
def salesforce_service(keys):
    _, pems = keys
    with SalesforceEmulator() as emulator:
        emulator.add_jwt_app(CLIENT_ID, pems["salesforce"][1], [SALESFORCE_USER])
        yield emulator


@pytest.fixture
def snowflake(snowflake_service):
    snowflake_service.reset()
    return snowflake_service


@pytest.fixture
def salesforce(salesforce_service):
    salesforce_service.clear_requests()
    salesforce_service.api_disabled = False
    return salesforce_service


@pytest.fixture
def records(keys, snowflake, salesforce):
    """Builders of saved connections that reach the emulators, with short time limits."""
    files, _ = keys

    def snowflake_record(key_role="snowflake", **changes):
        record = {
            "connection_type": "snowflake", "account": ACCOUNT, "user": SNOWFLAKE_USER,
            "private_key_file": files[key_role], "host": snowflake.host, "port": snowflake.port,
            "protocol": "http", "database": "ANALYTICS", "schema": "PUBLIC",
            "warehouse": "XS_WH", "role": "REPORTER",
            "connect_timeout": 3, "statement_timeout": 5,
        }
        record.update(changes)
        # None leaves a key out.
        return {key: value for key, value in record.items() if value is not None}

    def salesforce_record(key_role="salesforce", **changes):
        record = {
            "connection_type": "salesforce", "authenticator": "jwt_bearer",
            "login_url": salesforce.login_url, "client_id": CLIENT_ID,
            "username": SALESFORCE_USER, "private_key_file": files[key_role],
            "connect_timeout": 3, "read_timeout": 5,
        }
        record.update(changes)
        return record

    return snowflake_record, salesforce_record


@pytest.fixture
def qor(tmp_path, keys, snowflake_service, salesforce_service):
    """Run `python -m qor ARGS` with the store in QOR_CONNECTIONS_FILE; every run is checked
    for secrets in both of its outputs."""
    _, pems = keys
    private_lines = set().union(*(private_key_lines(private_pem) for private_pem, _ in pems.values()))

    def run(*arguments, extra_secrets=()):
        environment = dict(os.environ, PYTHONPATH=SRC, PYTHONIOENCODING="utf-8")
        environment["NO_PROXY"] = environment["no_proxy"] = "127.0.0.1,localhost"
        done = subprocess.run(
            [sys.executable, "-m", "qor"] + list(arguments),
            cwd=str(tmp_path), env=environment, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
        )
        done.stdout = done.stdout.decode("utf-8")
        done.stderr = done.stderr.decode("utf-8")
        both = done.stdout + done.stderr
        # Throw-away secrets, but the failure report still does not repeat them.
        assert SECRET_SHAPES.search(both) is None, "secret-shaped text in the output of qor"
        secrets = private_lines | sent_secrets(snowflake_service, salesforce_service) | set(extra_secrets)
        assert not any(secret in both for secret in secrets), "a secret in the output of qor"
        return done

    return run


def header(kind, name):
    return [SEPARATOR, "Verifying %s Connection: %s" % (kind, name), SEPARATOR, ""]


# -- working connections ---------------------------------------------------------------------

@pytest.mark.parametrize("name, context, database, schema", [
    ("warehouse", {}, "ANALYTICS", "PUBLIC"),
    ("Sales Warehouse", {"database": "SALES", "schema": "RAW"}, "SALES", "RAW"),
    # Nothing set: the service answers SQL NULL, shown as the value it is.
    ("bare", {"database": None, "schema": None, "warehouse": None, "role": None}, "None", "None"),
])
def test_snowflake_key_pair_connection_is_verified(
    qor, write_store, records, snowflake, name, context, database, schema
):
    snowflake_record, _ = records
    write_store([(name, snowflake_record(**context))])
    done = qor("connect", name)
    assert done.stdout.splitlines() == header("Snowflake", name) + [
        "Verifying connection with query...",
        "",
        "\u2713 Connection verified successfully!",
        "  Snowflake Version: 8.40.1",
        "  Current Database: %s" % database,
        "  Current Schema: %s" % schema,
        "",
    ]
    assert done.stderr == ""
    assert done.returncode == 0
    statements = snowflake.statement_requests()
    assert [request.body["statement"] for request in statements] == [
        "SELECT CURRENT_VERSION()", "SELECT CURRENT_DATABASE()", "SELECT CURRENT_SCHEMA()",
    ]
    assert {request.headers["x-snowflake-authorization-token-type"] for request in statements} == {
        "KEYPAIR_JWT"
    }


def test_salesforce_jwt_bearer_connection_is_verified(qor, write_store, records, salesforce):
    _, salesforce_record = records
    write_store([("crm", salesforce_record())])
    done = qor("connect", "crm")
    assert done.stdout.splitlines() == header("Salesforce", "crm") + [
        "Verifying connection with API call...",
        "",
        "\u2713 Connection verified successfully!",
        "  Instance URL: %s" % salesforce.url,
        "  API Version: v58.0",
        "",
    ]
    assert done.stderr == ""
    assert done.returncode == 0
    assert [request.path for request in salesforce.requests] == [
        "/services/oauth2/token", "/services/data/v58.0/sobjects",
    ]


# -- refused connections ---------------------------------------------------------------------

@pytest.mark.parametrize("changes", [
    pytest.param({"key_role": "unknown"}, id="key not registered"),
    pytest.param({"user": "intruder"}, id="user unknown"),
])
def test_snowflake_refused_at_sign_in_says_why(qor, write_store, records, changes):
    snowflake_record, _ = records
    write_store([("warehouse", snowflake_record(**changes))])
    done = qor("connect", "warehouse")
    lines = done.stdout.splitlines()
    assert lines[:5] == header("Snowflake", "warehouse") + ["Verifying connection with query..."]
    assert lines[5] == ""
    assert lines[6].startswith("\u2717 Connection verification failed: ")
    # The service's own code and text, and who was refused.
    for fragment in ("390144", "JWT token is invalid", ACCOUNT):
        assert fragment in lines[6]
    assert lines[7:] == [""]
    assert done.stderr == ""
    assert done.returncode == 1


@pytest.mark.parametrize("fault, status", [
    pytest.param("revoked", "401 Client Error: Unauthorized", id="revoked token"),
    pytest.param("api disabled", "403 Client Error: Forbidden", id="REST API disabled"),
])
def test_salesforce_rest_call_refused(qor, write_store, salesforce, fault, status):
    token = salesforce.issue_token()
    if fault == "revoked":
        salesforce.revoke(token)
    else:
        salesforce.api_disabled = True
    write_store([("crm", {
        "connection_type": "salesforce", "authenticator": "access_token",
        "access_token": token, "instance_url": salesforce.url,
    })])
    done = qor("connect", "crm", extra_secrets=[token])
    assert done.stdout.splitlines() == header("Salesforce", "crm") + [
        "Verifying connection with API call...",
        "",
        "\u2717 Connection verification failed: %s for url: %s/services/data/v58.0/sobjects"
        % (status, salesforce.url),
        "",
    ]
    assert done.stderr == ""
    assert done.returncode == 1


# -- the command's own failures --------------------------------------------------------------

@pytest.mark.parametrize("saved", [True, False], ids=["other names saved", "no store file"])
def test_name_not_saved(qor, write_store, records, monkeypatch, tmp_path, saved):
    snowflake_record, _ = records
    if saved:
        write_store([("warehouse", snowflake_record()), ("Nope", snowflake_record())])
    else:
        monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(tmp_path / "absent.toml"))
    done = qor("connect", "nope")
    assert done.stdout == "Error: Connection 'nope' not found.\n"
    assert done.stderr == ""
    assert done.returncode == 1


def test_damaged_store_is_reported_with_its_path_and_a_traceback(qor, write_store):
    secret = "pat-0123456789abcdef-in-a-broken-file"
    path = write_store('[warehouse]\ntoken = "%s"\naccount = \n' % secret)
    done = qor("connect", "warehouse", extra_secrets=[secret])
    lines = done.stdout.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("Error verifying connection: Connections file %s " % path)
    assert "is not valid TOML at line 3" in lines[0]
    assert done.stderr.startswith("Traceback (most recent call last):\n")
    assert "StoreError" in done.stderr
    assert done.returncode == 1


def test_connect_all_fails_when_one_connection_fails(qor, write_store, records):
    snowflake_record, salesforce_record = records
    write_store([
        ("crm", salesforce_record()),
        ("stale", snowflake_record(key_role="unknown")),
        ("warehouse", snowflake_record()),
    ])
    done = qor("connect", "--all")
    lines = done.stdout.splitlines()
    headers = [line for line in lines if line.startswith("Verifying ") and "Connection:" in line]
    assert headers == [
        "Verifying Salesforce Connection: crm",
        "Verifying Snowflake Connection: stale",
        "Verifying Snowflake Connection: warehouse",
    ]
    assert lines.count("\u2713 Connection verified successfully!") == 2
    assert sum(line.startswith("\u2717 Connection verification failed: ") for line in lines) == 1
    assert lines[-2:] == ["2 of 3 connections verified.", "Failed: stale"]
    assert done.stderr == ""
    assert done.returncode == 1
