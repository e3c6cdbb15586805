"""Reference counts balance on every path through the operations."""

import gc
import sys
import types

import pytest

LOOPS = 3000


class Query:
    def __init__(self, rows):
        self.rows = rows

    def collect(self):
        return self.rows


class Session:
    def __init__(self, rows):
        self.rows = rows

    def sql(self, text):
        return Query(self.rows[text])

    def close(self):
        return None


def counts(*objects):
    gc.collect()
    return [sys.getrefcount(item) for item in objects]


SCENARIOS = {
    "snowflake-success": ({"connection_type": "snowflake"}, {"SELECT CURRENT_VERSION()": [("8",)],
                                                              "SELECT CURRENT_DATABASE()": [],
                                                              "SELECT CURRENT_SCHEMA()": [("S",)]}, 0),
    "snowflake-failure": ({}, {"SELECT CURRENT_VERSION()": [], "SELECT CURRENT_DATABASE()": [],
                               "SELECT CURRENT_SCHEMA()": []}, 1),
    "salesforce-success": ({"connection_type": "salesforce"}, None, 0),
    "unknown-type": ({"connection_type": "mysql"}, None, 1),
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_argument_record_and_session_counts_are_unchanged(module, monkeypatch, capsys, scenario):
    record, rows, expected = SCENARIOS[scenario]
    name = "".join(["ref", "counted"])  # a text of its own, not shared with the code
    session = Session(rows or {})
    access_info = {"access_token": "t", "instance_url": "https://x.example"}
    response = types.SimpleNamespace(raise_for_status=lambda: None)
    requests = types.ModuleType("requests")
    requests.get = lambda url, headers, timeout, stream: response
    monkeypatch.setitem(sys.modules, "requests", requests)
    monkeypatch.setattr(module, "load_connection", lambda connection_name: record)
    monkeypatch.setattr(module, "create_session", lambda connection_name: session)
    monkeypatch.setattr(module, "get_salesforce_access_info", lambda connection_name: access_info)

    def run():
        for _ in range(LOOPS):
            assert module.connect(name) == expected
        capsys.readouterr()

    run()  # warm up caches the first calls fill
    before = counts(name, record, session, access_info, response)
    total = getattr(sys, "gettotalrefcount", None)
    total_before = total() if total else None
    run()
    assert counts(name, record, session, access_info, response) == before
    if total:
        assert total() - total_before < LOOPS


def test_failing_calls_leave_no_references(module, monkeypatch, capsys):
    name = "".join(["fail", "ing"])
    error = ValueError("store")

    def load_connection(connection_name):
        raise error

    monkeypatch.setattr(module, "load_connection", load_connection)
    monkeypatch.setitem(sys.modules, "traceback", types.SimpleNamespace(print_exc=lambda: None))
    for _ in range(10):
        module.connect(name)
        error.__traceback__ = None
    before = counts(name, error)
    for _ in range(LOOPS):
        assert module.connect(name) == 1
        error.__traceback__ = None  # each call adds its own entries to the same error
        with pytest.raises(TypeError):
            module.connect(name, name)
        with pytest.raises(TypeError):
            module.connect(connection_name=name, other=name)
    capsys.readouterr()
    assert counts(name, error) == before
