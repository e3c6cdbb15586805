"""The connect command: lookup of the record, header, dispatch and its own failures."""

import builtins
import sys
import types

import pytest

SEPARATOR = "=" * 60


def header(display_type, name):
    return [SEPARATOR, "Verifying %s Connection: %s" % (display_type, name), SEPARATOR, ""]


class Record(dict):
    """A record that remembers how `get` was called."""

    def get(self, *args):
        self.get_calls = getattr(self, "get_calls", []) + [args]
        return super().get(*args)


@pytest.fixture
def command(module, monkeypatch, calls):
    """connect with a store holding `records`, and checks that record their calls."""
    records = {}

    def load_connection(*args, **kwargs):
        calls("load_connection", args, kwargs)
        return records.get(args[0])

    def check(name, result):
        def run(*args, **kwargs):
            calls(name, args, kwargs)
            return result[0]
        return run

    results = {"snowflake": [0], "salesforce": [0]}
    monkeypatch.setattr(module, "load_connection", load_connection)
    monkeypatch.setattr(module, "_verify_snowflake", check("_verify_snowflake", results["snowflake"]))
    monkeypatch.setattr(module, "_verify_salesforce", check("_verify_salesforce", results["salesforce"]))
    command = types.SimpleNamespace(run=module.connect, records=records, calls=calls, results=results)
    return command


def lines(text):
    assert text.endswith("\n")
    return text[:-1].split("\n")


@pytest.mark.parametrize("name", ["missing", "", " spaced Name "])
def test_unknown_name_prints_one_line(command, capsys, name):
    assert command.run(name) == 1
    assert capsys.readouterr() == ("Error: Connection '%s' not found.\n" % name, "")
    assert command.calls.calls == [("load_connection", (name,), {})]


@pytest.mark.parametrize(
    "record, display, check",
    [
        ({}, "Snowflake", "_verify_snowflake"),
        ({"account": "x"}, "Snowflake", "_verify_snowflake"),
        ({"connection_type": "snowflake"}, "Snowflake", "_verify_snowflake"),
        ({"connection_type": "SNOWFLAKE"}, "Snowflake", "_verify_snowflake"),
        ({"connection_type": "Snowflake"}, "Snowflake", "_verify_snowflake"),
        ({"connection_type": "salesforce"}, "Salesforce", "_verify_salesforce"),
        ({"connection_type": "SalesForce"}, "Salesforce", "_verify_salesforce"),
    ],
)
@pytest.mark.parametrize("result", [0, 1, None, 7])
def test_known_types_run_their_check_and_pass_its_result(command, capsys, record, display, check, result):
    command.records["w h"] = Record(record)
    command.results["snowflake"][0] = result
    command.results["salesforce"][0] = result
    assert command.run("w h") is result
    assert capsys.readouterr() == ("\n".join(header(display, "w h")) + "\n", "")
    assert command.calls.calls == [("load_connection", ("w h",), {}), (check, ("w h",), {})]
    assert command.records["w h"].get_calls == [("connection_type", "snowflake")]


@pytest.mark.parametrize(
    "stored, display, shown",
    [
        ("MySQL", "Mysql", "mysql"),
        ("Salesforce ", "Salesforce ", "salesforce "),
        (" snowflake", " snowflake", " snowflake"),
        ("", "", ""),
    ],
)
def test_unrecognised_type_gets_the_header_then_an_error(command, capsys, stored, display, shown):
    command.records["c"] = {"connection_type": stored}
    assert command.run("c") == 1
    out = lines(capsys.readouterr().out)
    assert out == header(display, "c") + ["Error: Unknown connection type '%s'." % shown]
    assert [call[0] for call in command.calls.calls] == ["load_connection"]


def expect_handled(capsys, result, message, error_line):
    assert result == 1
    captured = capsys.readouterr()
    assert captured.out == "Error verifying connection: %s\n" % message
    assert captured.err.startswith("Traceback (most recent call last):\n")
    assert captured.err.rstrip("\n").endswith(error_line)


def test_failing_store_is_reported_with_a_traceback(command, module, monkeypatch, capsys):
    def load_connection(name):
        raise ValueError("connections file is damaged")
    monkeypatch.setattr(module, "load_connection", load_connection)
    expect_handled(capsys, command.run("w"), "connections file is damaged",
                   "ValueError: connections file is damaged")


@pytest.mark.parametrize(
    "record, message",
    [
        ({"connection_type": None}, "'NoneType' object has no attribute 'lower'"),
        ({"connection_type": 5}, "'int' object has no attribute 'lower'"),
        (["not", "a", "record"], "'list' object has no attribute 'get'"),
    ],
)
def test_record_without_usable_type_fails_before_the_header(command, capsys, record, message):
    command.records["c"] = record
    expect_handled(capsys, command.run("c"), message, "AttributeError: " + message)


def test_error_without_text_leaves_the_line_ending_in_a_blank(command, module, monkeypatch, capsys):
    def load_connection(name):
        raise LookupError()
    monkeypatch.setattr(module, "load_connection", load_connection)
    expect_handled(capsys, command.run("w"), "", "LookupError")


@pytest.mark.parametrize(
    "result, message",
    [
        (True, "Expected int, got bool"),
        (False, "Expected int, got bool"),
        ("0", "Expected int, got str"),
        (0.0, "Expected int, got float"),
    ],
)
def test_check_result_must_be_an_int(command, capsys, result, message):
    command.records["c"] = {}
    command.results["snowflake"][0] = result
    assert command.run("c") == 1
    captured = capsys.readouterr()
    assert lines(captured.out) == header("Snowflake", "c") + ["Error verifying connection: " + message]
    assert "TypeError: " + message in captured.err


def test_int_subclass_result_is_refused_with_its_type_name_cut(command, capsys):
    named = type("N" * 300, (int,), {})
    command.records["c"] = {}
    command.results["snowflake"][0] = named(0)
    assert command.run("c") == 1
    assert lines(capsys.readouterr().out)[-1] == "Error verifying connection: Expected int, got " + "N" * 200


def test_error_escaping_a_check_is_handled(command, module, monkeypatch, capsys):
    def broken(name):
        raise RuntimeError("check broke")
    monkeypatch.setattr(module, "_verify_salesforce", broken)
    command.records["c"] = {"connection_type": "salesforce"}
    assert command.run("c") == 1
    captured = capsys.readouterr()
    assert lines(captured.out) == header("Salesforce", "c") + ["Error verifying connection: check broke"]


@pytest.mark.parametrize("missing", ["load_connection", "_verify_snowflake"])
def test_names_are_looked_up_at_call_time_then_among_builtins(command, module, monkeypatch, capsys, missing):
    command.records["c"] = {}
    monkeypatch.delattr(module, missing)
    assert command.run("c") == 1
    out = lines(capsys.readouterr().out)
    assert out[-1] == "Error verifying connection: name '%s' is not defined" % missing

    replacement_calls = []
    def replacement(name):
        replacement_calls.append(name)
        return {} if missing == "load_connection" else 0
    monkeypatch.setattr(builtins, missing, replacement, raising=False)
    assert command.run("c") == 0
    assert replacement_calls == ["c"]


def test_replaced_module_attribute_is_used_from_the_next_call(command, module, monkeypatch, capsys):
    assert command.run("a") == 1
    monkeypatch.setattr(module, "load_connection", lambda name: {"connection_type": "other"})
    assert command.run("a") == 1
    assert lines(capsys.readouterr().out)[-1] == "Error: Unknown connection type 'other'."


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("where", ["load_connection", "_verify_snowflake"])
def test_interrupts_and_exit_requests_pass_untouched(command, module, monkeypatch, capsys, error, where):
    raised = error("stop")
    def stop(name):
        raise raised
    command.records["c"] = {}
    monkeypatch.setattr(module, where, stop)
    with pytest.raises(error) as caught:
        command.run("c")
    assert caught.value is raised
    out = capsys.readouterr()
    assert out.err == ""
    assert "Error verifying" not in out.out


def test_print_is_the_one_captured_at_load(command, module, monkeypatch, capsys):
    printed = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: printed.append(args))
    monkeypatch.setattr(module, "print", lambda *args, **kwargs: printed.append(args), raising=False)
    assert command.run("gone") == 1
    assert printed == []
    assert capsys.readouterr().out == "Error: Connection 'gone' not found.\n"


def test_output_goes_to_stdout_as_it_is_at_call_time(command, monkeypatch):
    class Lines:
        def __init__(self):
            self.writes = []
        def write(self, text):
            self.writes.append(text)
        def flush(self):
            pass
    target = Lines()
    monkeypatch.setattr(sys, "stdout", target)
    command.records["c"] = {"connection_type": "x"}
    command.run("c")
    # one print call per line: the text, then the line end
    assert target.writes == [SEPARATOR, "\n", "Verifying X Connection: c", "\n", SEPARATOR, "\n",
                             "\n", "Error: Unknown connection type 'x'.", "\n"]


def test_handler_sees_the_error_as_being_handled_and_restores_the_previous_one(
        command, module, monkeypatch, capsys):
    error = ValueError("store")
    def load_connection(name):
        raise error
    seen = []
    stand_in = types.ModuleType("traceback")
    stand_in.print_exc = lambda: seen.append(sys.exc_info())
    monkeypatch.setattr(module, "load_connection", load_connection)
    monkeypatch.setitem(sys.modules, "traceback", stand_in)
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        assert command.run("c") == 1
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)
    assert len(seen) == 1
    assert seen[0][0] is ValueError and seen[0][1] is error
    assert seen[0][2] is error.__traceback__ and seen[0][2] is not None


def test_real_traceback_names_the_failing_code(command, module, monkeypatch, capsys):
    def load_connection(name):
        return {}["no such key"]
    monkeypatch.setattr(module, "load_connection", load_connection)
    assert command.run("c") == 1
    err = capsys.readouterr().err
    assert 'return {}["no such key"]' in err
    assert err.rstrip().endswith("KeyError: 'no such key'")
    # the traceback starts where the error arose, as for any C function in between, and
    # borrows no source line from the calling file
    lines = err.splitlines()
    assert lines[1].startswith('  File "') and lines[1].endswith(", in load_connection")
    assert "connect>" not in err


def test_error_raised_by_the_module_itself_gets_an_entry_naming_the_operation(command, capsys):
    command.records["c"] = object()  # no get: the module raises the AttributeError
    assert command.run("c") == 1
    assert capsys.readouterr().err.splitlines() == [
        "Traceback (most recent call last):",
        '  File "<qor.cli.commands.connect>", line 1, in connect',
        "AttributeError: 'object' object has no attribute 'get'",
    ]


@pytest.mark.parametrize("breakage", ["no-traceback-module", "print_exc-fails", "print-fails"])
def test_error_inside_the_handler_leaves_connect_with_the_handled_error_as_context(
        command, module, monkeypatch, breakage):
    error = ValueError("store")
    def load_connection(name):
        raise error
    monkeypatch.setattr(module, "load_connection", load_connection)
    if breakage == "no-traceback-module":
        monkeypatch.setitem(sys.modules, "traceback", None)
        expected = ImportError
    elif breakage == "print_exc-fails":
        stand_in = types.ModuleType("traceback")
        def print_exc():
            raise OSError("stderr closed")
        stand_in.print_exc = print_exc
        monkeypatch.setitem(sys.modules, "traceback", stand_in)
        expected = OSError
    else:
        class Closed:
            def write(self, text):
                raise OSError("stdout closed")
        monkeypatch.setattr(sys, "stdout", Closed())
        expected = OSError
    with pytest.raises(expected) as caught:
        command.run("c")
    assert caught.value.__context__ is error
    assert sys.exc_info() == (None, None, None)
