"""The native operations against their plain-Python rendering, on drawn combinations of
hostile stand-ins: for every scenario both give the same result or error, the same output,
and make the same calls in the same order.

The scenarios are derandomized, so a run is repeatable; QOR_HOSTILE_EXAMPLES sets the
number per operation.
"""

import collections
import gc
import importlib.util
import os
import sys

import pytest

pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, given, settings  # noqa: E402

import hostile  # noqa: E402
from paths import ROOT  # noqa: E402

EXAMPLES = int(os.environ.get("QOR_HOSTILE_EXAMPLES", "1500"))

HOSTILE = settings(
    derandomize=True,
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
)

# Passed as the name in some scenarios; its reference count must be the same after a run.
FIXED_NAME = "".join(["hostile", "-fixed"])

ABSENT = object()

Run = collections.namedtuple("Run", "outcome lines calls wrote_stderr")


@pytest.fixture(scope="module")
def plain():
    """bench/plain_connect.py, loaded by path as a module of its own."""
    spec = importlib.util.spec_from_file_location("plain_connect",
                                                  os.path.join(ROOT, "bench", "plain_connect.py"))
    plain = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(plain)
    return plain


def text_of(error):
    try:
        return str(error)
    except BaseException as failure:  # the text form itself is hostile
        return "<str() raised %s>" % type(failure).__name__


def describe(error, depth=3):
    """An error as comparable data: its type, text and the errors it was raised during."""
    if error is None or depth == 0:
        return None
    return type(error), text_of(error), describe(error.__context__, depth - 1)


def run(target, operation, scenario):
    """Calls `operation` of `target` (a module) under `scenario`, with stand-ins built for
    this call alone; everything replaced is put back afterwards."""
    log = []
    bindings = {name: hostile.build(plan, log) for name, plan in scenario.bindings.items()}
    client = hostile.build(scenario.client, log)
    stdout = hostile.build(scenario.stdout, log)
    stderr = hostile.build(scenario.stderr, log)
    call = getattr(target, operation)
    namespace = vars(target)
    saved = {name: namespace.get(name, ABSENT) for name in bindings}
    saved_client = sys.modules.get("requests", ABSENT)
    saved_streams = sys.stdout, sys.stderr
    raised = None
    try:
        for name, value in bindings.items():
            if value is hostile.MISSING:
                namespace.pop(name, None)
            elif value is not hostile.REAL:
                namespace[name] = value
        sys.modules["requests"] = client
        sys.stdout, sys.stderr = stdout, stderr
        try:
            result = call(scenario.name)
        except BaseException as error:  # interrupts are outcomes here
            raised = error
    finally:
        sys.stdout, sys.stderr = saved_streams
        if saved_client is ABSENT:
            sys.modules.pop("requests", None)
        else:
            sys.modules["requests"] = saved_client
        for name, value in saved.items():
            if value is ABSENT:
                namespace.pop(name, None)
            else:
                namespace[name] = value
    calls = list(log)  # before describe() renders the error, which hostile errors log
    if raised is None:
        outcome = ("returned", type(result), result)
    else:
        outcome = ("raised", describe(raised))
        raised = None
    written = "".join(entry[1] for entry in calls if entry[0] == "out")
    return Run(outcome, written.split("\n"), calls, bool(stderr.written))


def compare(module, plain, operation, scenario):
    native = run(module, operation, scenario)
    expected = run(plain, operation, scenario)
    assert native == expected
    unexpected = [entry for entry in native.calls if entry[0].startswith("unexpected ")]
    assert not unexpected, "the scenario called an operation it leaves unbound"


def run_hostile(module, plain, operation, strategy):
    """Runs the drawn scenarios of one operation; the fixed name ends with the references
    it started with."""

    @HOSTILE
    @given(strategy(FIXED_NAME))
    def check(scenario):
        compare(module, plain, operation, scenario)

    gc.collect()
    before = sys.getrefcount(FIXED_NAME)
    check()
    gc.collect()
    assert sys.getrefcount(FIXED_NAME) == before


def test_connect(module, plain):
    run_hostile(module, plain, "connect", hostile.connect_scenarios)


def test_verify_snowflake(module, plain):
    run_hostile(module, plain, "_verify_snowflake", hostile.snowflake_scenarios)


def test_verify_salesforce(module, plain):
    run_hostile(module, plain, "_verify_salesforce", hostile.salesforce_scenarios)


@pytest.mark.parametrize("kind", [hostile.WideName, hostile.SnowmanName], ids=["2-byte", "3-byte"])
def test_type_name_cut_to_200_characters(module, plain, kind):
    bindings = {name: hostile.unexpected(name) for name in hostile.OPERATIONS}
    bindings["load_connection"] = hostile.operation("load_connection", hostile.Plan("{}", lambda log: {}))
    bindings["_verify_snowflake"] = hostile.operation("_verify_snowflake",
                                                      hostile.Plan("result", lambda log: kind()))
    scenario = hostile.Scenario("prod", bindings, None,
                                hostile.Plan("Output", hostile.Output, None, None, False),
                                hostile.Plan("Errors", hostile.Errors, None))
    native = run(module, "connect", scenario)
    assert native.lines[-2] == "Error verifying connection: Expected int, got " + kind.__name__[:200]
    compare(module, plain, "connect", scenario)
