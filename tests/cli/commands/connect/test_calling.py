"""The function objects and their calling contract."""

import inspect
import pickle

import pytest

OPERATIONS = ["connect", "_verify_snowflake", "_verify_salesforce"]

CONNECT_DOC = "\n".join([
    "",
    "    Verify a connection by attempting to connect and perform a basic operation.",
    "    ",
    "    Args:",
    "        connection_name: Name of the connection to verify.",
    "        ",
    "    Returns:",
    "        Exit code (0 for success, 1 for error).",
    "    ",
])

DOCS = {
    "connect": CONNECT_DOC,
    "_verify_snowflake": "Verify a Snowflake connection.",
    "_verify_salesforce": "Verify a Salesforce connection.",
}


class Subclass(str):
    pass


@pytest.fixture
def bodies(module, monkeypatch, calls):
    """Replaces what each body calls first, so that a body that runs leaves a trace."""
    def first_call(name):
        def record(*args, **kwargs):
            calls(name, args, kwargs)
            raise KeyboardInterrupt  # stop the body right there, past every handler
        return record
    for name in ("load_connection", "create_session", "get_salesforce_access_info"):
        monkeypatch.setattr(module, name, first_call(name))
    return calls


@pytest.mark.parametrize("name", OPERATIONS)
def test_function_objects(module, name):
    function = getattr(module, name)
    assert callable(function)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__doc__ == DOCS[name]
    assert function.__module__ == "qor.cli.commands.connect"
    assert list(function.__annotations__.items()) == [("connection_name", "str"), ("return", "int")]
    assert function.__globals__ is vars(module)
    assert str(inspect.signature(function)) == "(connection_name: 'str') -> 'int'"
    assert repr(function).startswith("<function %s at 0x" % name)
    assert pickle.loads(pickle.dumps(function)) is function


def test_connect_documentation_is_229_characters(module):
    assert len(module.connect.__doc__) == 229


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "{}() takes exactly 1 positional argument (0 given)"),
        (("a", "b"), {}, "{}() takes exactly 1 positional argument (2 given)"),
        (("a", "b", "c"), {}, "{}() takes exactly 1 positional argument (3 given)"),
        (("a", "b"), {"foo": 1}, "{}() takes exactly 1 positional argument (2 given)"),
        (("a",), {"connection_name": "b"}, "{}() got multiple values for keyword argument 'connection_name'"),
        ((), {"foo": 1}, "{}() got an unexpected keyword argument 'foo'"),
        (("a",), {"foo": 1}, "{}() got an unexpected keyword argument 'foo'"),
        ((), {"connection_name": "a", "foo": 1}, "{}() got an unexpected keyword argument 'foo'"),
        ((), {"foo": 1, "connection_name": "a"}, "{}() got an unexpected keyword argument 'foo'"),
        ((), {"connection_name": 1}, "Argument 'connection_name' has incorrect type (expected str, got int)"),
        ((1,), {}, "Argument 'connection_name' has incorrect type (expected str, got int)"),
        ((None,), {}, "Argument 'connection_name' has incorrect type (expected str, got NoneType)"),
        ((b"name",), {}, "Argument 'connection_name' has incorrect type (expected str, got bytes)"),
        ((), {1: "a"}, "keywords must be strings"),
    ],
)
def test_wrong_calls_are_refused_before_the_body_runs(module, bodies, capsys, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(module, name)(*args, **kwargs)
    assert str(caught.value) == message.format(name)
    assert bodies.calls == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("name", OPERATIONS)
def test_str_subclass_is_refused_with_a_note(module, bodies, name):
    with pytest.raises(TypeError) as caught:
        getattr(module, name)(Subclass("warehouse"))
    text = str(caught.value)
    prefix = "Argument 'connection_name' has incorrect type (expected str, got Subclass). "
    assert text.startswith(prefix)
    assert "ubclasses of built-in types are refused" in text[len(prefix):]
    assert bodies.calls == []


@pytest.mark.parametrize("name", OPERATIONS)
@pytest.mark.parametrize(
    "call",
    [
        lambda f, text: f(text),
        lambda f, text: f(connection_name=text),
        lambda f, text: f(*[text]),
        lambda f, text: f(**{"connection_name": text}),
    ],
    ids=["positional", "keyword", "star-args", "keyword-mapping"],
)
@pytest.mark.parametrize("text", ["warehouse", "", " Sales Org "])
def test_bound_text_reaches_the_body_unchanged(module, bodies, name, call, text):
    with pytest.raises(KeyboardInterrupt):
        call(getattr(module, name), text)
    assert len(bodies.calls) == 1
    called, args, kwargs = bodies.calls[0]
    value = (args + tuple(kwargs.values()))[0]
    assert value is text
    expected = ((), {"connection_name": text}) if called == "create_session" else ((text,), {})
    assert (args, kwargs) == expected
