"""The interpreter's totals stay flat over many calls on every path through the command and
the checks: an object that a path allocates and never frees, or a reference it takes and never
gives back, shows as growth that no per-object count in test_references.py would see.

sys.getallocatedblocks() counts in every build that uses the interpreter's own allocator;
sys.gettotalrefcount() only exists on debug builds (tools/sanitize-debugpy.sh runs this there).
"""

import gc
import sys
import types

import pytest

from test_references import Query, Session

LOOPS = 2000
WARM_UP = 1000
# Constant slack, whatever the number of calls: the measurement's own objects, a cache the
# interpreter fills once. A leak of one block or reference per call would be LOOPS.
SLACK = 50

VERSION, DATABASE, SCHEMA = "SELECT CURRENT_VERSION()", "SELECT CURRENT_DATABASE()", "SELECT CURRENT_SCHEMA()"
ROWS = {VERSION: [("8.40.1",)], DATABASE: [("ANALYTICS",)], SCHEMA: [("PUBLIC",)]}
ACCESS = {"access_token": "t0k", "instance_url": "https://crm.example"}


class Sink:
    """Standard output and error that keep nothing, so that output does not count as growth."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class Refused(Query):
    def collect(self):
        raise RuntimeError("statement failed")


class CollectFails(Session):
    def sql(self, text):
        return Refused(None)


class CloseFails(Session):
    def close(self):
        raise OSError("close failed")


class Response:
    def __init__(self, error=None):
        self.error = error

    def raise_for_status(self):
        if self.error is not None:
            raise self.error("401 Client Error: Unauthorized")


def returning(value):
    return lambda *args, **kwargs: value


def raising(kind, text):
    """Raises a new error at every call, as a real service would."""

    def operation(*args, **kwargs):
        raise kind(text)

    return operation


OK = returning(Response())
SNOWFLAKE = returning({"connection_type": "snowflake"})
SALESFORCE = returning({"connection_type": "Salesforce"})

# operation, replaced names of the module, requests.get (None: requests is not replaced), result
PATHS = [
    pytest.param("connect", {"load_connection": SNOWFLAKE, "create_session": returning(Session(ROWS))},
                 None, 0, id="connect-snowflake"),
    pytest.param("connect", {"load_connection": SALESFORCE, "get_salesforce_access_info": returning(ACCESS)},
                 OK, 0, id="connect-salesforce"),
    pytest.param("connect", {"load_connection": returning(None)}, None, 1, id="connect-not-found"),
    pytest.param("connect", {"load_connection": returning({"connection_type": "mysql"})}, None, 1,
                 id="connect-unknown-type"),
    # The handler: message, then a traceback on standard error.
    pytest.param("connect", {"load_connection": raising(ValueError, "store damaged")}, None, 1,
                 id="connect-handler"),
    pytest.param("connect", {"load_connection": SNOWFLAKE, "_verify_snowflake": returning("0")}, None, 1,
                 id="connect-check-result-not-int"),
    pytest.param("_verify_snowflake", {"create_session": raising(PermissionError, "sign-in refused")},
                 None, 1, id="snowflake-create-session-raises"),
    pytest.param("_verify_snowflake", {"create_session": returning(object())}, None, 1,
                 id="snowflake-sql-missing"),
    pytest.param("_verify_snowflake", {"create_session": returning(Session(dict(ROWS, **{VERSION: []})))},
                 None, 1, id="snowflake-empty-rows"),
    pytest.param("_verify_snowflake", {"create_session": returning(CollectFails(ROWS))}, None, 1,
                 id="snowflake-collect-raises"),
    pytest.param("_verify_snowflake", {"create_session": returning(CloseFails(ROWS))}, None, 1,
                 id="snowflake-close-raises"),
    pytest.param("_verify_salesforce", {"get_salesforce_access_info": raising(RuntimeError, "no token")},
                 None, 1, id="salesforce-provider-raises"),
    pytest.param("_verify_salesforce",
                 {"get_salesforce_access_info": returning({"instance_url": "https://crm.example"})},
                 OK, 1, id="salesforce-missing-key"),
    pytest.param("_verify_salesforce", {"get_salesforce_access_info": returning(ACCESS)},
                 raising(ConnectionError, "unreachable"), 1, id="salesforce-get-raises"),
    pytest.param("_verify_salesforce", {"get_salesforce_access_info": returning(ACCESS)},
                 returning(Response(RuntimeError)), 1, id="salesforce-raise-for-status-raises"),
]


def totals():
    gc.collect()
    total = getattr(sys, "gettotalrefcount", None)
    return (total() if total else None), sys.getallocatedblocks()


def counted():
    """False on a release build on the C allocator (as under valgrind), where neither total
    moves: then a few rounds still take memory checkers through every path."""
    return hasattr(sys, "gettotalrefcount") or sys.getallocatedblocks() > 0


@pytest.mark.parametrize("operation, stand_ins, get, expected", PATHS)
def test_totals_stay_flat(module, monkeypatch, operation, stand_ins, get, expected):
    for attribute, value in stand_ins.items():
        monkeypatch.setattr(module, attribute, value)
    if get is not None:
        requests = types.ModuleType("requests")
        requests.get = get
        monkeypatch.setitem(sys.modules, "requests", requests)
    monkeypatch.setattr(sys, "stdout", Sink())
    monkeypatch.setattr(sys, "stderr", Sink())
    run = getattr(module, operation)
    name = "".join(["tot", "als"])  # a text of its own, not shared with the code

    def rounds(count):
        results = set()
        for _ in range(count):
            results.add(run(name))
        return results

    loops = LOOPS if counted() else 10
    assert rounds(min(WARM_UP, loops)) == {expected}  # fills caches the first calls fill
    references_before, blocks_before = totals()
    results = rounds(loops)
    references_after, blocks_after = totals()
    assert results == {expected}
    assert blocks_after - blocks_before < SLACK, "allocated blocks grew over %d calls" % loops
    if references_before is not None:
        assert references_after - references_before < SLACK, "total references grew over %d calls" % loops
