"""Hostile inputs for the connect operations: hypothesis strategies that draw plans, and the
stand-ins the plans build.

A plan is plain data with a readable repr. Building it makes fresh objects that append what
is done to them to a log, so that one plan can run against two implementations with nothing
shared between the runs, and the two logs can be compared entry by entry. Log entries hold
only texts and numbers, never the hostile objects themselves.
"""

import collections
import decimal
import random
import types

from hypothesis import strategies as st

QUERIES = ("SELECT CURRENT_VERSION()", "SELECT CURRENT_DATABASE()", "SELECT CURRENT_SCHEMA()")
OPERATIONS = ("load_connection", "create_session", "get_salesforce_access_info",
              "_verify_snowflake", "_verify_salesforce")


class Marker:
    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return self.label


MISSING = Marker("MISSING")  # the module attribute is removed for the scenario
REAL = Marker("REAL")        # the module attribute is left as the implementation has it
DEFAULT = Marker("DEFAULT")  # a record's get() answers with the default it was given


class Plan:
    """A recipe: `make(log, *parts)`, the parts built first."""

    def __init__(self, label, make, *parts):
        self.label, self.make, self.parts = label, make, parts

    def __repr__(self):
        if not self.parts:
            return self.label
        return "%s(%s)" % (self.label, ", ".join(repr(part) for part in self.parts))

    def build(self, log):
        return self.make(log, *[build(part, log) for part in self.parts])


def build(part, log):
    return part.build(log) if isinstance(part, Plan) else part


def interleave(first, second):
    """The items of both lists, alternating while both last. Generation favours the start of
    a list of choices, so the start should not be all of one kind."""
    mixed = [item for pair in zip(first, second) for item in pair]
    shorter = min(len(first), len(second))
    return mixed + first[shorter:] + second[shorter:]


def shaped(shapes, items):
    """A shape drawn from `shapes` (a function of one item) applied to an item drawn from
    `items`: two draws, where nesting strategies would take many (drawing dominates the
    time of a run, so the choices are mostly flat tables of plans)."""
    return st.builds(lambda shape, item: shape(item), st.sampled_from(shapes), st.sampled_from(items))


def constant(plan):
    """A shape that ignores its item."""
    return lambda item: plan


# --- errors ------------------------------------------------------------------------------

class Raise:
    """An outcome that is raised, a fresh error each time, instead of returned."""

    def __init__(self, make):
        self.make = make


def answer(outcome):
    if isinstance(outcome, Raise):
        raise outcome.make()
    return outcome


class Failure(Exception):
    """An error whose text form is hostile, as `mode` says."""

    MODES = ("str-raises", "str-empty", "str-not-text", "format-own", "format-raises", "odd-text")

    def __init__(self, log, mode):
        super().__init__(mode)
        self.log, self.mode = log, mode

    def __str__(self):
        self.log.append(("str", "Failure", self.mode))
        if self.mode == "str-raises":
            raise ValueError("text of the error failed")
        if self.mode == "str-empty":
            return ""
        if self.mode == "str-not-text":
            return 7
        return "odd \x00 failure \u2603"

    def __format__(self, spec):
        self.log.append(("format", "Failure", self.mode, spec))
        if self.mode == "format-raises":
            raise LookupError("format of the error failed")
        if self.mode == "format-own":
            return "formatted, not str"
        return Exception.__format__(self, spec)


class Halt(BaseException):
    """Neither an Exception nor one of the interpreter's own interrupts."""


def error(label, make):
    return Plan(label, lambda log: Raise(lambda: make(log)))


ERRORS = [
    error("RuntimeError('service down')", lambda log: RuntimeError("service down")),
    error("ValueError()", lambda log: ValueError()),
    error("OSError(5, 'I/O error \u00e9')", lambda log: OSError(5, "I/O error \u00e9")),
    error("KeyError('key')", lambda log: KeyError("key")),
    error("IndexError('nul\\x00')", lambda log: IndexError("nul\x00 inside")),
] + [error("Failure(%r)" % mode, lambda log, mode=mode: Failure(log, mode)) for mode in Failure.MODES]

INTERRUPTS = [
    error("KeyboardInterrupt()", lambda log: KeyboardInterrupt()),
    error("SystemExit(3)", lambda log: SystemExit(3)),
    error("GeneratorExit()", lambda log: GeneratorExit()),
    error("Halt('stop')", lambda log: Halt("stop")),
]


# --- values rendered as text ----------------------------------------------------------------

class Value:
    """A value that is not text; its text form is given by `mode`."""

    MODES = ("plain", "empty", "raises", "not-text", "interrupt")

    def __init__(self, log, mode):
        self.log, self.mode = log, mode

    def __format__(self, spec):
        self.log.append(("format", "Value", self.mode, spec))
        if self.mode == "raises":
            raise ArithmeticError("value has no text")
        if self.mode == "interrupt":
            raise KeyboardInterrupt()
        if self.mode == "not-text":
            return 5
        if self.mode == "empty":
            return ""
        return "value \u00e9"

    def __str__(self):
        self.log.append(("str", "Value", self.mode))
        return "str of value"


class Text(str):
    """Text of a subclass that formats itself in its own way."""

    def __new__(cls, log, text):
        self = super().__new__(cls, text)
        self.log = log
        return self

    def __format__(self, spec):
        self.log.append(("format", "Text", str(self), spec))
        return "text formatted"


VALUES = [
    "8.40.1", "", "nul\x00 text", "\u00fcn\u00efcode \u2603", "\ud800", None, 42, 2 ** 70, -0.5,
    True, b"raw", decimal.Decimal("1.50"),
] + [Plan("Value(%r)" % mode, Value, mode) for mode in Value.MODES] + [Plan("Text", Text, "sub")]

RAISING = ERRORS + INTERRUPTS
OUTCOMES = VALUES + RAISING  # what a stand-in returns, or raises
SOME_RAISING = [ERRORS[0], ERRORS[5], INTERRUPTS[0]]  # an ordinary, a hostile, an interrupt


# --- rows and row lists ---------------------------------------------------------------------

class Lying:
    """A sequence whose length disagrees with its items."""

    def __init__(self, log, claim, *items):
        self.log, self.claim, self.items = log, claim, items

    def __len__(self):
        self.log.append(("len", "Lying"))
        return answer(self.claim)

    def __getitem__(self, index):
        self.log.append(("getitem", "Lying", index))
        return self.items[index]


class Guarded:
    """A sequence of `items` whose truth test (`where` "bool") or item access raises."""

    def __init__(self, log, where, outcome, *items):
        self.log, self.where, self.outcome, self.items = log, where, outcome, items

    def __bool__(self):
        self.log.append(("bool", "Guarded"))
        if self.where == "bool":
            answer(self.outcome)
        return bool(self.items)

    def __getitem__(self, index):
        self.log.append(("getitem", "Guarded", index))
        if self.where == "getitem":
            answer(self.outcome)
        return self.items[index]


def tuple_of(*parts):
    return Plan("tuple", lambda log, *items: tuple(items), *parts)


def list_of(*parts):
    return Plan("list", lambda log, *items: list(items), *parts)


def at_zero(part):
    return Plan("{0: _}", lambda log, item: {0: item}, part)


EMPTY_MAPPING = Plan("{}", lambda log: {})
CLAIMS = [0, 1, 3, -1, "two", 2 ** 70] + SOME_RAISING
GUARDS = [(where, outcome) for where in ("bool", "getitem") for outcome in [None] + SOME_RAISING]

# Sequences of one item as hostile as they come: lying about their length, mappings, failing.
ITEM_SHAPES = [tuple_of, tuple_of, tuple_of, lambda item: list_of(item, item), at_zero] + [
    lambda item, claim=claim: Plan("Lying", Lying, claim, item) for claim in CLAIMS] + [
    lambda item, guard=guard: Plan("Guarded", Guarded, *guard, item) for guard in GUARDS]
# ...and without an item.
EMPTY_SEQUENCES = [tuple_of(), list_of(), EMPTY_MAPPING] + [
    Plan("Lying", Lying, claim) for claim in CLAIMS] + [Plan("Guarded", Guarded, *guard) for guard in GUARDS]

ROWS = [shape(value) for shape in ITEM_SHAPES for value in VALUES] + EMPTY_SEQUENCES + [None, "xyz", ""]


# --- sessions ----------------------------------------------------------------------------

class Bare:
    """An object with none of the operations asked of it."""


class Query:
    def __init__(self, log, text, rows):
        self.log, self.text, self.rows = log, text, rows

    def collect(self, *args, **kwargs):
        self.log.append(("collect", self.text, args, kwargs))
        return answer(self.rows)


class SqlFails:
    """The answer to a query whose sql() raises."""

    def __init__(self, log, outcome):
        self.outcome = outcome


class Queries:
    """A session's sql(), with one answer for each of the three queries: the row list that
    collect() gives (or a Raise), BARE (sql() gives an object without collect), or SqlFails."""

    def __init__(self, log, *answers):
        self.log, self.answers = log, answers

    def sql(self, *args, **kwargs):
        self.log.append(("sql", args, kwargs))
        result = self.answers[QUERIES.index(args[0])]
        if result is BARE:
            return Bare()
        if isinstance(result, SqlFails):
            answer(result.outcome)
        return Query(self.log, args[0], result)


class Session(Queries):
    def __init__(self, log, closing, *answers):
        super().__init__(log, *answers)
        self.closing = closing

    def close(self, *args, **kwargs):
        self.log.append(("close", args, kwargs))
        return answer(self.closing)


class ClosedSession:
    """A session without sql(); its close() is never to be asked for."""

    def __init__(self, log):
        self.log = log

    def close(self, *args, **kwargs):
        self.log.append(("close", args, kwargs))


class ShySession:
    """A session any attribute lookup on which fails."""

    def __init__(self, log, outcome):
        self.log, self.outcome = log, outcome

    def __getattr__(self, name):
        self.log.append(("getattr", "ShySession", name))
        answer(self.outcome)
        raise AttributeError(name)


BARE = Marker("BARE")

# What one query gives: a row list made of a drawn row, or no row list at all.
QUERY_SHAPES = ITEM_SHAPES * 2 + [
    constant(plan) for plan in EMPTY_SEQUENCES + [None, "abc", ""] + RAISING + [BARE]] + [
    constant(Plan("SqlFails", SqlFails, error)) for error in RAISING]
query_answers = shaped(QUERY_SHAPES, ROWS)

sessions = st.one_of(
    st.tuples(st.sampled_from(OUTCOMES), query_answers, query_answers, query_answers).map(
        lambda parts: Plan("Session", Session, *parts)),
    st.tuples(query_answers, query_answers, query_answers).map(
        lambda parts: Plan("SqlOnlySession", Queries, *parts)),
    st.sampled_from([Plan("ClosedSession", ClosedSession), None, "session"] + [
        Plan("ShySession", ShySession, outcome) for outcome in [None] + RAISING]),
)


# --- outside operations ---------------------------------------------------------------------

def stand_in(log, label, outcome):
    def operation(*args, **kwargs):
        log.append((label, args, kwargs))
        return answer(outcome)

    return operation


def operation(label, outcome):
    return Plan(label, lambda log, built: stand_in(log, label, built), outcome)


def operations(label, results):
    """A stand-in for the outside operation `label`: one that answers with one of `results`
    (a strategy, or a list of plans) or raises, a name bound nowhere, or a name bound to
    something that cannot be called."""
    fixed = [MISSING, None, 17] + [operation(label, error) for error in RAISING]
    # answering stand-ins three times as often as the rest, so that later steps are reached
    if isinstance(results, list):
        return st.sampled_from(interleave([operation(label, result) for result in results] * 3, fixed))
    answering = results.map(lambda result: operation(label, result))
    return st.one_of(answering, st.sampled_from(fixed), answering, answering)


def unexpected(label):
    """A stand-in for an operation the scenario must not call; a call shows in the log."""
    refusal = error("AssertionError", lambda log: AssertionError(label))
    return operation("unexpected " + label, refusal)


# --- connection records ---------------------------------------------------------------------

class Record:
    """A saved connection answering get(); its truth test must never be asked."""

    def __init__(self, log, outcome):
        self.log, self.outcome = log, outcome

    def get(self, *args, **kwargs):
        self.log.append(("get", args, kwargs))
        if self.outcome is DEFAULT:
            return args[1] if len(args) > 1 else None
        return answer(self.outcome)

    def __bool__(self):
        self.log.append(("bool", "Record"))
        return False


class OddType:
    """A type value that is not text: lower() gives `outcome`."""

    def __init__(self, log, outcome):
        self.log, self.outcome = log, outcome

    def lower(self, *args, **kwargs):
        self.log.append(("lower", "OddType", args, kwargs))
        return answer(self.outcome)


class OddText(str):
    """A text type value whose lower() is its own."""

    def __new__(cls, log, text, outcome):
        self = super().__new__(cls, text)
        self.log, self.outcome = log, outcome
        return self

    def lower(self, *args, **kwargs):
        self.log.append(("lower", "OddText", args, kwargs))
        return answer(self.outcome)


class Lookalike(str):
    """Text equal by content to a type name whose own __eq__ says the opposite, with
    capitalize() and __format__ of its own."""

    def __new__(cls, log, text, capital):
        self = super().__new__(cls, text)
        self.log, self.capital = log, capital
        return self

    def __eq__(self, other):
        self.log.append(("eq", "Lookalike"))
        return not str.__eq__(self, other)

    __hash__ = str.__hash__

    def capitalize(self, *args, **kwargs):
        self.log.append(("capitalize", "Lookalike", args, kwargs))
        return answer(self.capital)

    def __format__(self, spec):
        self.log.append(("format", "Lookalike", str.__str__(self), spec))
        return "lookalike"


class Pretender:
    """Not text, but claims to equal anything."""

    def __init__(self, log, capital):
        self.log, self.capital = log, capital

    def __eq__(self, other):
        self.log.append(("eq", "Pretender"))
        return True

    __hash__ = object.__hash__

    def capitalize(self, *args, **kwargs):
        self.log.append(("capitalize", "Pretender", args, kwargs))
        return answer(self.capital)

    def __format__(self, spec):
        self.log.append(("format", "Pretender", spec))
        return "pretender"


TYPE_TEXTS = [
    "snowflake", "SNOWFLAKE", "Snowflake", "salesforce", "SalesForce", "Salesforce ", " snowflake",
    "mysql", "MySQL", "", "snow\x00flake", "\u0130", "\u212aelvin", "\u017fnowflake",
    "SNOWFLAKE\u0307", "\ud800", "\u00dfnowflake",
]
CAPITALS = ["Odd", ""] + OUTCOMES
LOWERED = ["snowflake", "salesforce", "mysql", "Snow Flake", "", None, 5, b"snowflake"] + RAISING + [
    Plan("Lookalike", Lookalike, text, capital)
    for text in ("snowflake", "salesforce", "other") for capital in CAPITALS] + [
    Plan("Pretender", Pretender, capital) for capital in CAPITALS]
ODD_TYPES = [Plan("OddType", OddType, lowered) for lowered in LOWERED] + [
    Plan("OddText", OddText, text, lowered) for text in ("SNOWFLAKE", "Salesforce") for lowered in LOWERED]
# Plain type values as often as odd ones, so that the checks are reached often.
type_values = st.one_of(st.sampled_from(TYPE_TEXTS + [None, 42, 3.5, b"Snowflake"]),
                        st.sampled_from(ODD_TYPES))


def typed_record(kind, make):
    return lambda value: Plan(kind, lambda log, built: make(built), value)


TYPED_RECORDS = [
    typed_record("dict", lambda value: {"connection_type": value}),
    lambda value: Plan("Record", Record, value),
    typed_record("MappingProxy", lambda value: types.MappingProxyType({"connection_type": value})),
    typed_record("UserDict", lambda value: collections.UserDict({"connection_type": value})),
    typed_record("OrderedDict", lambda value: collections.OrderedDict(connection_type=value)),
]
OTHER_RECORDS = [constant(plan) for plan in [
    None,  # no saved connection of the name
    Plan("{}", lambda log: {}),
    Plan("{'name': 'x'}", lambda log: {"name": "x"}),
    Plan("Bare", lambda log: Bare()),
    Plan("get=None", lambda log: types.SimpleNamespace(get=None)),
    Plan("Record(DEFAULT)", Record, DEFAULT),
    Plan("MappingProxy({})", lambda log: types.MappingProxyType({})),
] + [Plan("Record", Record, error) for error in RAISING]]
# a record with a drawn type value about three times in four
RECORD_SHAPES = interleave(TYPED_RECORDS * 12, OTHER_RECORDS)


def records_of(types_):
    return st.builds(lambda shape, value: shape(value), st.sampled_from(RECORD_SHAPES), types_)


records = records_of(type_values)
# Type values that lead to one of the checks, plain or odd.
SNOWFLAKE_TYPES = ["snowflake", "SNOWFLAKE", "Snowflake", Plan("OddType", OddType, "snowflake"),
                   Plan("OddText", OddText, "SNOWFLAKE", "snowflake")]
SALESFORCE_TYPES = ["salesforce", "SalesForce", Plan("OddType", OddType, "salesforce"),
                    Plan("OddText", OddText, "Salesforce", "salesforce")]


# --- check results ------------------------------------------------------------------------

class Flag(int):
    """An int of a subclass, refused as a check result."""


LongName = type("Result" + "x" * 240, (), {})
ShortWideName = type("R\u00e9sultat \u2603", (), {})
# Names longer than 200 bytes of UTF-8: the error message cuts them at 200 characters, never
# inside a character (see test_type_name_cut_to_200_characters).
WideName = type("R\u00e9sultat" * 40, (), {})
SnowmanName = type("\u2603" * 150, (), {})

RESULTS = [
    0, 1, None, -1, 2 ** 100, True, False, "0", 0.0, decimal.Decimal(0),
    Plan("Flag(0)", lambda log: Flag(0)),
    Plan("OrderedDict()", lambda log: collections.OrderedDict()),
    Plan("LongName()", lambda log: LongName()),
    Plan("ShortWideName()", lambda log: ShortWideName()),
]


# --- access information and the HTTP client -----------------------------------------------

class KeyedRecord:
    """Read access by key, not a dict: every read is logged, and the two reads of
    instance_url may give different values."""

    def __init__(self, log, token, first_url, second_url):
        self.log, self.token, self.urls = log, token, [first_url, second_url]

    def __getitem__(self, key):
        self.log.append(("getitem", "KeyedRecord", key))
        if key == "access_token":
            return answer(self.token)
        if key == "instance_url":
            return answer(self.urls.pop(0) if len(self.urls) > 1 else self.urls[0])
        raise KeyError(key)


URLS = ["https://org.my.example.com", "https://org.example.com/", "", "http://[::1",
        "\u00e9t\u00e9\x00"] + VALUES
TOKENS = ["00Dx!token", ""] + VALUES


def access_record(kind, make):
    return lambda token, url: Plan(kind, lambda log, t, u: make(t, u), token, url)


def keyed(token, first, second):
    return Plan("KeyedRecord", KeyedRecord, token, first, second)


ACCESS_SHAPES = [access_record("dict", lambda t, u: {"access_token": t, "instance_url": u})] * 4 + [
    access_record("dict without token", lambda t, u: {"instance_url": u}),
    access_record("dict without url", lambda t, u: {"access_token": t}),
    access_record("MappingProxy",
                  lambda t, u: types.MappingProxyType({"access_token": t, "instance_url": u})),
    lambda token, url: keyed(token, url, url),
    lambda token, url: keyed(token, url, token),  # the second read of instance_url differs
] + [lambda token, url, error=error: keyed(token, url, error) for error in SOME_RAISING] + [
    lambda token, url, error=error: keyed(error, url, url) for error in SOME_RAISING] + [
    lambda token, url, plan=plan: plan
    for plan in [None, "token", Plan("[]", lambda log: []), Plan("{}", lambda log: {})]]
access_records = st.builds(lambda shape, token, url: shape(token, url), st.sampled_from(ACCESS_SHAPES),
                           st.sampled_from(TOKENS), st.sampled_from(URLS))


class Response:
    def __init__(self, log, outcome):
        self.log, self.outcome = log, outcome

    def raise_for_status(self, *args, **kwargs):
        self.log.append(("raise_for_status", args, kwargs))
        return answer(self.outcome)


def http_client(log, outcome):
    """A stand-in requests module whose get() answers with `outcome`."""
    client = types.ModuleType("requests")

    def get(*args, **kwargs):
        shown = dict(kwargs)
        if "headers" in shown:
            headers = shown["headers"]
            shown["headers"] = (type(headers).__name__, list(headers.items()))
        log.append(("requests.get", args, shown))
        return answer(outcome)

    client.get = get
    return client


def client_of(outcome):
    return Plan("requests", http_client, outcome)


CLIENTS = [
    None,  # None in sys.modules: the import fails
    Plan("requests without get", lambda log: types.ModuleType("requests")),
    Plan("requests.get=None", lambda log: types.SimpleNamespace(get=None)),
    client_of(Plan("Bare", lambda log: Bare())),
] + [client_of(error) for error in RAISING] + [
    client_of(Plan("Response", Response, outcome)) for outcome in [None] * 10 + OUTCOMES]


# --- standard output and standard error -------------------------------------------------------

class Output:
    """Standard output that logs each write; write number `fail_at` (and every later one,
    unless `once`) raises instead."""

    def __init__(self, log, fail_at, outcome, once):
        self.log, self.fail_at, self.outcome, self.once = log, fail_at, outcome, once
        self.writes = 0

    def write(self, text):
        index, self.writes = self.writes, self.writes + 1
        failing = self.fail_at is not None and (
            index == self.fail_at or (index > self.fail_at and not self.once))
        if failing:
            self.log.append(("write fails", index))
            answer(self.outcome)
        self.log.append(("out", text))
        return len(text)

    def flush(self):
        pass


class Errors:
    """Standard error: what is written is kept apart (its layout is the host's own);
    with an outcome, the first write raises."""

    def __init__(self, log, outcome):
        self.outcome, self.written = outcome, []

    def write(self, text):
        if self.outcome is not None:
            answer(self.outcome)
        self.written.append(text)
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False


FAILING_STDOUTS = [Plan("Output", Output, at, error, once)
                   for at in range(15) for error in RAISING for once in (False, True)]
random.Random(0).shuffle(FAILING_STDOUTS)  # so that the favoured start holds every kind
# Half of the scenarios print undisturbed; None: print() writes nothing.
STDOUTS = interleave([Plan("Output", Output, None, None, False)] * len(FAILING_STDOUTS),
                     interleave(FAILING_STDOUTS, [None] * 20))
STDERRS = interleave([Plan("Errors", Errors, None)] * 30,
                     [Plan("Errors", Errors, error) for error in RAISING])


# --- connection names and scenarios ---------------------------------------------------------

NAMES = ["", "\x00", "prod", "snow\x00flake", "Z\u00fcrich \u00df", "\u0130stanbul", "\U0001f600",
         "\ud800", " padded ", "%s%U{0}", "{connection_name}", "x" * 300, "line\nbreak", "\u202eltr"]


class Scenario:
    """One call: the name, what each outside name is bound to, the HTTP client in
    sys.modules, and the two standard streams."""

    def __init__(self, name, bindings, client, stdout, stderr):
        self.name, self.bindings, self.client = name, bindings, client
        self.stdout, self.stderr = stdout, stderr

    def __repr__(self):
        return "Scenario(name=%r, bindings=%r, client=%r, stdout=%r, stderr=%r)" % (
            self.name, self.bindings, self.client, self.stdout, self.stderr)


def scenarios(fixed_name, clients=(None,), **bindings):
    """Scenarios that bind the given names; every other outside name gets a stand-in that
    must not be called. The connection name is one of NAMES or `fixed_name`."""
    drawn = {name: st.just(unexpected(name)) for name in OPERATIONS}
    drawn.update(bindings)
    return st.builds(Scenario, st.sampled_from(NAMES + [fixed_name]), st.fixed_dictionaries(drawn),
                     st.sampled_from(list(clients)), st.sampled_from(STDOUTS), st.sampled_from(STDERRS))


def snowflake_scenarios(fixed_name):
    return scenarios(fixed_name, create_session=operations("create_session", sessions))


def salesforce_scenarios(fixed_name):
    return scenarios(fixed_name, CLIENTS, get_salesforce_access_info=operations(
        "get_salesforce_access_info", access_records))


def connect_scenarios(fixed_name):
    """The command with stand-ins for both checks, or with one of its own checks, which then
    meets hostile sessions or clients."""
    snowflake = operations("_verify_snowflake", RESULTS)
    salesforce = operations("_verify_salesforce", RESULTS)
    snowflake_records = records_of(st.sampled_from(SNOWFLAKE_TYPES))
    salesforce_records = records_of(st.sampled_from(SALESFORCE_TYPES))
    return st.one_of(
        scenarios(fixed_name, load_connection=operations("load_connection", records),
                  _verify_snowflake=snowflake, _verify_salesforce=salesforce),
        scenarios(fixed_name, load_connection=operations("load_connection", snowflake_records),
                  _verify_snowflake=st.just(REAL), _verify_salesforce=salesforce,
                  create_session=operations("create_session", sessions)),
        scenarios(fixed_name, CLIENTS, load_connection=operations("load_connection", salesforce_records),
                  _verify_snowflake=snowflake, _verify_salesforce=st.just(REAL),
                  get_salesforce_access_info=operations("get_salesforce_access_info", access_records)),
    )
