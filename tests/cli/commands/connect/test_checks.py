"""The Snowflake and Salesforce checks, with stand-in sessions and a stand-in HTTP client."""

import http.server
import sys
import threading
import types

import pytest

VERIFIED = "\u2713 Connection verified successfully!"


def failure_block(text):
    return ["", "\u2717 Connection verification failed: " + text, ""]


class Output:
    """Standard output as the checks write it, readable at any moment of a check."""

    def __init__(self, capsys):
        self.capsys = capsys
        self.text = ""

    def getvalue(self):
        self.text += self.capsys.readouterr().out
        return self.text


@pytest.fixture
def out(capsys):
    return Output(capsys)


def lines_of(buffer):
    text = buffer.getvalue()
    assert text == "" or text.endswith("\n")
    return text.split("\n")[:-1]


class Session:
    """A warehouse session answering the three queries from `rows`; a value that is an
    exception class or instance is raised by collect() instead."""

    def __init__(self, log, out, rows):
        self.log, self.out, self.rows = log, out, rows

    def sql(self, *args, **kwargs):
        self.log.append(("sql",) + args + ((kwargs,) if kwargs else ()))
        return Query(self, args[0])

    def close(self, *args):
        self.log.append(("close", lines_of(self.out)) + args)
        error = self.rows.get("close")
        if error is not None:
            raise error


class Query:
    def __init__(self, session, text):
        self.session, self.text = session, text

    def collect(self, *args):
        self.session.log.append(("collect", self.text) + args)
        rows = self.session.rows[self.text]
        if isinstance(rows, BaseException) or (isinstance(rows, type) and issubclass(rows, BaseException)):
            raise rows
        return rows


VERSION, DATABASE, SCHEMA = "SELECT CURRENT_VERSION()", "SELECT CURRENT_DATABASE()", "SELECT CURRENT_SCHEMA()"
WORKING = {VERSION: [("8.40.1",)], DATABASE: [("ANALYTICS",)], SCHEMA: [("PUBLIC",)]}


@pytest.fixture
def snowflake(module, monkeypatch, out):
    state = types.SimpleNamespace(log=[], rows=dict(WORKING), session=None, created=[])

    def create_session(*args, **kwargs):
        state.created.append((args, kwargs))
        state.session = Session(state.log, out, state.rows)
        return state.session

    monkeypatch.setattr(module, "create_session", create_session)
    state.run = module._verify_snowflake
    return state


def test_working_snowflake_connection(snowflake, out):
    assert snowflake.run("warehouse") == 0
    report = ["Verifying connection with query...", "", VERIFIED, "  Snowflake Version: 8.40.1",
              "  Current Database: ANALYTICS", "  Current Schema: PUBLIC", ""]
    assert lines_of(out) == report
    assert snowflake.created == [((), {"connection_name": "warehouse"})]
    assert snowflake.log == [
        ("sql", VERSION), ("collect", VERSION),
        ("sql", DATABASE), ("collect", DATABASE),
        ("sql", SCHEMA), ("collect", SCHEMA),
        ("close", report),
    ]


@pytest.mark.parametrize(
    "rows, details",
    [
        ({DATABASE: []}, ["  Current Database: N/A"]),
        ({SCHEMA: []}, ["  Current Schema: N/A"]),
        ({DATABASE: [(None,)], SCHEMA: [(None,)]}, ["  Current Database: None", "  Current Schema: None"]),
        ({VERSION: [(None,)]}, ["  Snowflake Version: None"]),
        ({VERSION: [[8, "extra"]]}, ["  Snowflake Version: 8"]),
        ({DATABASE: ((b"DB",),)}, ["  Current Database: b'DB'"]),
        ({SCHEMA: [{0: "mapping row"}]}, ["  Current Schema: mapping row"]),
    ],
)
def test_snowflake_values_in_their_text_form(snowflake, out, rows, details):
    snowflake.rows.update(rows)
    assert snowflake.run("w") == 0
    printed = lines_of(out)
    for line in details:
        assert line in printed
    assert len(printed) == 7


class Unprintable:
    def __format__(self, spec):
        raise ValueError("cannot show this value")


@pytest.mark.parametrize(
    "rows, before, text, queries, closed",
    [
        ({VERSION: []}, 1, "list index out of range", [VERSION], False),
        ({VERSION: [()]}, 1, "tuple index out of range", [VERSION], False),
        ({VERSION: RuntimeError("statement failed")}, 1, "statement failed", [VERSION], False),
        ({DATABASE: ConnectionError("lost")}, 1, "lost", [VERSION, DATABASE], False),
        ({DATABASE: [()]}, 1, "tuple index out of range", [VERSION, DATABASE, SCHEMA], False),
        ({SCHEMA: [[]]}, 1, "list index out of range", [VERSION, DATABASE, SCHEMA], False),
        ({SCHEMA: ValueError()}, 1, "", [VERSION, DATABASE, SCHEMA], False),
        ({DATABASE: [(Unprintable(),)]}, 4, "cannot show this value", [VERSION, DATABASE, SCHEMA], False),
        ({"close": OSError("close failed")}, 7, "close failed", [VERSION, DATABASE, SCHEMA], True),
    ],
)
def test_snowflake_failures(snowflake, out, rows, before, text, queries, closed):
    snowflake.rows.update(rows)
    assert snowflake.run("w") == 1
    printed = lines_of(out)
    assert printed[:1] == ["Verifying connection with query..."]
    assert printed[before:] == failure_block(text)
    assert [entry[1] for entry in snowflake.log if entry[0] == "collect"] == queries
    assert any(entry[0] == "close" for entry in snowflake.log) is closed


def test_snowflake_failure_to_open_a_session_prints_only_the_block(snowflake, module, monkeypatch, out):
    def create_session(connection_name):
        raise PermissionError("sign-in refused for CI_BOT")
    monkeypatch.setattr(module, "create_session", create_session)
    assert snowflake.run("w") == 1
    assert lines_of(out) == failure_block("sign-in refused for CI_BOT")


def test_snowflake_without_create_session_anywhere(snowflake, module, monkeypatch, out):
    monkeypatch.delattr(module, "create_session")
    assert snowflake.run("w") == 1
    assert lines_of(out) == failure_block("name 'create_session' is not defined")


def test_snowflake_session_without_sql(snowflake, module, monkeypatch, out):
    monkeypatch.setattr(module, "create_session", lambda connection_name: object())
    assert snowflake.run("w") == 1
    assert lines_of(out) == ["Verifying connection with query..."] + failure_block(
        "'object' object has no attribute 'sql'")


def test_snowflake_failed_session_is_dropped_after_the_report(snowflake, module, monkeypatch, out):
    dropped = []

    class Dropped(Session):
        def __del__(self):
            dropped.append(lines_of(out))

    def create_session(connection_name):
        return Dropped(snowflake.log, out, {VERSION: []})
    monkeypatch.setattr(module, "create_session", create_session)
    assert snowflake.run("w") == 1
    assert dropped == [["Verifying connection with query..."] + failure_block("list index out of range")]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_snowflake_interrupt_passes_without_block_or_close(snowflake, out, error):
    snowflake.rows[DATABASE] = error
    with pytest.raises(error):
        snowflake.run("w")
    assert lines_of(out) == ["Verifying connection with query..."]
    assert not any(entry[0] == "close" for entry in snowflake.log)


def test_snowflake_error_in_the_failure_block_passes_on(snowflake, module, monkeypatch):
    class Failing:
        def write(self, text):
            raise OSError("stdout is gone")
    monkeypatch.setattr(module, "create_session", lambda connection_name: 1 / 0)
    monkeypatch.setattr(sys, "stdout", Failing())
    with pytest.raises(OSError) as caught:
        snowflake.run("w")
    assert isinstance(caught.value.__context__, ZeroDivisionError)


class Response:
    def __init__(self, error=None):
        self.error = error
        self.checked = 0

    def raise_for_status(self, *args):
        self.checked += 1
        if self.error is not None:
            raise self.error


@pytest.fixture
def salesforce(module, monkeypatch, out):
    state = types.SimpleNamespace(
        info={"access_token": "00Dxx!secret-token", "instance_url": "https://acme.my.salesforce.com"},
        requests_made=[], response=Response(), provided=[])

    def get_salesforce_access_info(*args, **kwargs):
        state.provided.append((args, kwargs))
        return state.info

    def get(*args, **kwargs):
        state.requests_made.append((args, kwargs, list(kwargs.get("headers", {}).items())))
        if isinstance(state.response, BaseException):
            raise state.response
        return state.response

    requests = types.ModuleType("requests")
    requests.get = get
    monkeypatch.setitem(sys.modules, "requests", requests)
    monkeypatch.setattr(module, "get_salesforce_access_info", get_salesforce_access_info)
    state.run = module._verify_salesforce
    return state


SALESFORCE_SUCCESS = ["Verifying connection with API call...", "", VERIFIED,
                      "  Instance URL: https://acme.my.salesforce.com", "  API Version: v58.0", ""]


def test_working_salesforce_connection(salesforce, out):
    assert salesforce.run("crm") == 0
    assert lines_of(out) == SALESFORCE_SUCCESS
    assert salesforce.provided == [(("crm",), {})]
    assert salesforce.requests_made == [(
        ("https://acme.my.salesforce.com/services/data/v58.0/sobjects",),
        {"headers": {"Authorization": "Bearer 00Dxx!secret-token", "Content-Type": "application/json"},
         "timeout": (10, 60), "stream": True},
        [("Authorization", "Bearer 00Dxx!secret-token"), ("Content-Type", "application/json")],
    )]
    assert salesforce.response.checked == 1
    assert "secret-token" not in out.getvalue()


class Token:
    def __str__(self):
        return "object-token"


@pytest.mark.parametrize(
    "info, url, authorization, shown",
    [
        ({"access_token": "t", "instance_url": "https://acme.my.salesforce.com/"},
         "https://acme.my.salesforce.com//services/data/v58.0/sobjects", "Bearer t",
         "https://acme.my.salesforce.com/"),
        ({"access_token": 12345, "instance_url": 42}, "42/services/data/v58.0/sobjects", "Bearer 12345", "42"),
        ({"access_token": Token(), "instance_url": "http://127.0.0.1:1"},
         "http://127.0.0.1:1/services/data/v58.0/sobjects", "Bearer object-token", "http://127.0.0.1:1"),
    ],
)
def test_salesforce_values_are_used_as_their_text_form(salesforce, out, info, url, authorization, shown):
    salesforce.info = info
    assert salesforce.run("crm") == 0
    (args, kwargs, _), = salesforce.requests_made
    assert args == (url,)
    assert kwargs["headers"]["Authorization"] == authorization
    assert lines_of(out)[3] == "  Instance URL: " + shown


class Lookup:
    """Answers read access by key, and counts it."""

    def __init__(self):
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return {"access_token": "t", "instance_url": "https://x.example"}[key]


def test_salesforce_reads_the_record_by_key(salesforce, out):
    salesforce.info = Lookup()
    assert salesforce.run("crm") == 0
    assert salesforce.info.reads == ["access_token", "instance_url", "instance_url"]


@pytest.mark.parametrize(
    "info, response, text, requested",
    [
        ({"instance_url": "https://x"}, None, "'access_token'", False),
        ({"access_token": "t"}, None, "'instance_url'", False),
        (None, None, "'NoneType' object is not subscriptable", False),
        (None, "default", "'NoneType' object is not subscriptable", False),
        ("default", ConnectionError("Failed to resolve 'acme.my.salesforce.com'"),
         "Failed to resolve 'acme.my.salesforce.com'", True),
        ("default", Response(RuntimeError("401 Client Error: Unauthorized for url: https://x")),
         "401 Client Error: Unauthorized for url: https://x", True),
    ],
)
def test_salesforce_failures_after_the_progress_line(salesforce, out, info, response, text, requested):
    if info != "default":
        salesforce.info = info
    if response not in (None, "default"):
        salesforce.response = response
    assert salesforce.run("crm") == 1
    assert lines_of(out) == ["Verifying connection with API call..."] + failure_block(text)
    assert bool(salesforce.requests_made) is requested


def test_salesforce_provider_failure_prints_only_the_block(salesforce, module, monkeypatch, out):
    def refuse(name):
        raise PermissionError("invalid_grant: authentication failure")
    monkeypatch.setattr(module, "get_salesforce_access_info", refuse)
    monkeypatch.setitem(sys.modules, "requests", None)  # must not even be loaded
    assert salesforce.run("crm") == 1
    assert lines_of(out) == failure_block("invalid_grant: authentication failure")


def test_salesforce_without_the_provider_anywhere(salesforce, module, monkeypatch, out):
    monkeypatch.delattr(module, "get_salesforce_access_info")
    assert salesforce.run("crm") == 1
    assert lines_of(out) == failure_block("name 'get_salesforce_access_info' is not defined")


def test_salesforce_without_the_http_client(salesforce, module, monkeypatch, out):
    monkeypatch.setitem(sys.modules, "requests", None)
    assert salesforce.run("crm") == 1
    assert lines_of(out) == ["Verifying connection with API call..."] + failure_block(
        "import of requests halted; None in sys.modules")


def test_salesforce_interrupt_passes_without_block(salesforce, out):
    salesforce.response = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        salesforce.run("crm")
    assert lines_of(out) == ["Verifying connection with API call..."]


class Org(http.server.BaseHTTPRequestHandler):
    """A REST endpoint that accepts one token."""

    def do_GET(self):
        type(self).seen.append((self.path, self.headers.get("Content-Type")))  # before answering
        good = self.headers.get("Authorization") == "Bearer good"
        body = b'{"sobjects": []}' if good else b'[{"errorCode": "INVALID_SESSION_ID"}]'
        self.send_response(200 if good else 401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def org():
    pytest.importorskip("requests")
    Org.seen = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Org)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield "http://127.0.0.1:%d" % server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("token, result", [("good", 0), ("expired", 1)])
def test_salesforce_with_the_real_http_client(module, monkeypatch, out, org, token, result):
    monkeypatch.setattr(module, "get_salesforce_access_info",
                        lambda name: {"access_token": token, "instance_url": org})
    assert module._verify_salesforce("crm") == result
    printed = lines_of(out)
    if result == 0:
        assert printed == ["Verifying connection with API call...", "", VERIFIED,
                           "  Instance URL: " + org, "  API Version: v58.0", ""]
    else:
        assert printed == ["Verifying connection with API call..."] + failure_block(
            "401 Client Error: Unauthorized for url: %s/services/data/v58.0/sobjects" % org)
    assert Org.seen == [("/services/data/v58.0/sobjects", "application/json")]
