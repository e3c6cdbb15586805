"""The argparse layer of `qor`: the connect command is replaced by a recorder, the store is a
private file per test."""

import os
import subprocess
import sys

import pytest

import qor
from paths import SRC
from qor.cli import main as cli

pytestmark = pytest.mark.usefixtures("isolated_home")


class ConnectRecorder:
    """Stands in for the command module's `connect`: records each name, prints a marker line
    (so the layout around it shows) and returns the result set for that name."""

    def __init__(self):
        self.calls = []
        self.results = {}
        self.default = 0

    def __call__(self, connection_name):
        self.calls.append(connection_name)
        print("<checked %s>" % connection_name)
        outcome = self.results.get(connection_name, self.default)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def recorder(monkeypatch):
    recorder = ConnectRecorder()
    monkeypatch.setattr(cli, "_connect_command", lambda: recorder)
    return recorder


@pytest.fixture
def no_command_module(monkeypatch):
    """Listing must not load the command module."""

    def refuse():
        raise AssertionError("the command module was loaded")

    monkeypatch.setattr(cli, "_connect_command", refuse)


# -- qor connect NAME ------------------------------------------------------------------------

@pytest.mark.parametrize("argv, name", [
    (["connect", "warehouse"], "warehouse"),
    (["connect", "Sales Org"], "Sales Org"),
    (["connect", "  padded  "], "  padded  "),
    (["connect", "MiXeD.Case-name"], "MiXeD.Case-name"),
    (["connect", "\u00fcn\u00efc\u00f8d\u00e9"], "\u00fcn\u00efc\u00f8d\u00e9"),
    (["connect", ""], ""),
    (["connect", "--", "-starts-with-a-dash"], "-starts-with-a-dash"),
    (["connect", "--", "--all"], "--all"),
])
def test_connect_passes_the_name_unchanged(recorder, capsys, argv, name):
    assert cli.main(argv) == 0
    assert recorder.calls == [name]
    # The command's own output is all there is: no summary for a single connection.
    assert capsys.readouterr().out == "<checked %s>\n" % name


@pytest.mark.parametrize("result, code", [
    (0, 0),
    (1, 1),
    (3, 3),
    (None, 1),
    (True, 1),
    (False, 1),
    ("0", 1),
    (0.0, 1),
])
def test_connect_exits_with_the_commands_integer_result_else_1(recorder, result, code):
    recorder.default = result
    assert cli.main(["connect", "warehouse"]) == code


def test_connect_name_leaves_the_store_to_the_command(recorder, write_store, capsys):
    # Even a damaged store is the command's to report, in its own words.
    write_store("[warehouse\n")
    assert cli.main(["connect", "warehouse"]) == 0
    assert recorder.calls == ["warehouse"]
    assert capsys.readouterr().err == ""


# -- qor connect --all -----------------------------------------------------------------------

# Deliberately not in sorted order: the file's order is the order of the checks.
THREE = [
    ("zeta", {"account": "myorg-zeta", "user": "ci_bot", "private_key_file": "/k/zeta.p8"}),
    ("alpha", {"connection_type": "salesforce", "client_id": "3MVG9-app"}),
    ("mid", {"connection_type": "snowflake", "account": "myorg-mid"}),
]


@pytest.mark.parametrize("results, code, summary", [
    ({}, 0, ["3 of 3 connections verified."]),
    ({"alpha": 1}, 1, ["2 of 3 connections verified.", "Failed: alpha"]),
    # Only an integer 0 is success: False and 0.0 compare equal to 0 but are not.
    ({"zeta": None, "alpha": False, "mid": True}, 1,
     ["0 of 3 connections verified.", "Failed: zeta, alpha, mid"]),
    ({"zeta": 2, "mid": 0.0}, 1, ["1 of 3 connections verified.", "Failed: zeta, mid"]),
])
def test_connect_all_checks_every_connection_in_file_order(
    recorder, write_store, capsys, results, code, summary
):
    write_store(THREE)
    recorder.results = results
    assert cli.main(["connect", "--all"]) == code
    assert recorder.calls == ["zeta", "alpha", "mid"]
    captured = capsys.readouterr()
    assert captured.out.splitlines() == [
        "<checked zeta>", "", "<checked alpha>", "", "<checked mid>", "",
    ] + summary
    assert captured.err == ""


@pytest.mark.parametrize("argv", [["connect", "--all"], ["connections"]])
@pytest.mark.parametrize("state", ["absent", "empty", "comments only", "default place", "QOR_HOME"])
def test_no_saved_connections(recorder, write_store, monkeypatch, tmp_path, isolated_home,
                              capsys, argv, state):
    if state == "absent":
        path = tmp_path / "nowhere" / "connections.toml"
        monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(path))
    elif state == "empty":
        path = write_store("")
    elif state == "comments only":
        path = write_store("# nothing saved yet\n\n")
    elif state == "default place":
        path = isolated_home / ".qor" / "connections.toml"
    else:
        monkeypatch.setenv("QOR_HOME", str(tmp_path / "qor-home"))
        path = tmp_path / "qor-home" / "connections.toml"
    assert cli.main(argv) == 0
    assert capsys.readouterr().out == "No saved connections in %s.\n" % path
    assert recorder.calls == []


# -- qor connections -------------------------------------------------------------------------

SECRET = "pat-9f8e7d6c5b4a3210-never-shown"


@pytest.mark.parametrize("tables, listing", [
    (
        [
            ("warehouse", {"account": "myorg-analytics", "user": "CI_BOT", "token": SECRET,
                           "database": "ANALYTICS"}),
            ("sales org", {"connection_type": "salesforce", "client_id": "3MVG9-consumer",
                           "client_secret": SECRET + "-2", "username": "ops@example.com"}),
            ("x", {"connection_type": "Snowflake", "role": "REPORTER"}),
        ],
        ["NAME       TYPE", "warehouse  snowflake", "sales org  salesforce", "x          Snowflake"],
    ),
    (
        [("a", {"access_token": SECRET}), ("bc", {"connection_type": "mysql"})],
        ["NAME  TYPE", "a     snowflake", "bc    mysql"],
    ),
])
def test_connections_lists_names_and_types_and_nothing_else(
    write_store, no_command_module, capsys, tables, listing
):
    write_store(tables)
    assert cli.main(["connections"]) == 0
    captured = capsys.readouterr()
    assert captured.out.splitlines() == listing
    assert captured.err == ""
    for name, values in tables:
        for key, value in values.items():
            if key != "connection_type":
                assert value not in captured.out, key


# -- store errors ----------------------------------------------------------------------------

STORE_FAULTS = [
    pytest.param("[warehouse\naccount = 1\n", 0o600, "is not valid TOML at line 1", id="invalid TOML"),
    pytest.param('[w]\naccount = "a"\n', 0o620, "is writable by group or others; refused. Run: chmod 600",
                 id="group-writable"),
    pytest.param('[w]\ntoken = "%s"\n' % SECRET, 0o644,
                 "is readable by group or others and holds an inline secret ('token' of connection 'w')",
                 id="readable by others with an inline secret"),
    pytest.param('w = "%s"\n' % SECRET, 0o600, "top-level key 'w' is not a table", id="value not a table"),
    pytest.param("[w]\nconnection_type = 3\n", 0o600, "'connection_type' of connection 'w' must be text",
                 id="type not text"),
    pytest.param(None, None, "is not a regular file", id="a directory"),
]


@pytest.mark.parametrize("argv", [["connections"], ["connect", "--all"]])
@pytest.mark.parametrize("text, mode, fragment", STORE_FAULTS)
def test_store_errors_are_one_line_on_stderr_and_exit_1(
    recorder, write_store, monkeypatch, tmp_path, capsys, argv, text, mode, fragment
):
    if text is None:
        path = tmp_path / "connections.toml"
        path.mkdir()
        monkeypatch.setenv("QOR_CONNECTIONS_FILE", str(path))
    else:
        path = write_store(text, mode=mode)
    assert cli.main(argv) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.startswith("qor: error: Connections file %s" % path)
    assert fragment in captured.err
    assert captured.err.count("\n") == 1 and captured.err.endswith("\n")
    assert SECRET not in captured.err
    assert recorder.calls == []


# -- the rest of the command line ------------------------------------------------------------

def test_version(recorder, capsys):
    with pytest.raises(SystemExit) as stopped:
        cli.main(["--version"])
    assert stopped.value.code == 0
    assert capsys.readouterr().out == "qor %s\n" % qor.__version__
    assert recorder.calls == []


@pytest.mark.parametrize("argv, fragments", [
    ([], ["required", "COMMAND"]),
    (["connect"], ["one of the arguments NAME --all is required"]),
    (["connect", "warehouse", "--all"], ["not allowed with"]),
    (["connect", "--all", "warehouse"], ["not allowed with"]),
    (["connect", "one", "two"], ["unrecognized arguments: two"]),
    (["connections", "extra"], ["unrecognized arguments: extra"]),
    (["bogus"], ["invalid choice", "bogus"]),
    (["--no-such-option", "connections"], ["unrecognized arguments: --no-such-option"]),
])
def test_usage_errors_exit_2_without_running_anything(recorder, capsys, argv, fragments):
    with pytest.raises(SystemExit) as stopped:
        cli.main(argv)
    assert stopped.value.code == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "usage: qor" in captured.err
    for fragment in fragments:
        assert fragment in captured.err
    assert recorder.calls == []


@pytest.mark.parametrize("argv", [["connect", "zeta"], ["connect", "--all"]])
def test_interrupt_ends_the_command_with_130(recorder, write_store, capsys, argv):
    write_store(THREE)
    recorder.results = {"zeta": KeyboardInterrupt()}
    assert cli.main(argv) == 130
    captured = capsys.readouterr()
    assert captured.err == "qor: interrupted\n"
    # Nothing after the interrupted check: no further checks, no summary.
    assert recorder.calls == ["zeta"]
    assert captured.out == "<checked zeta>\n"


@pytest.mark.parametrize("mode, code, stdout, stderr_start", [
    (0o600, 0, "NAME       TYPE\nwarehouse  snowflake\ncrm        salesforce\n", ""),
    (0o666, 1, "", "qor: error: Connections file "),
])
def test_python_dash_m_qor_runs_the_command_line(write_store, tmp_path, mode, code, stdout,
                                                  stderr_start):
    path = write_store(
        [("warehouse", {"account": "myorg-analytics"}), ("crm", {"connection_type": "salesforce"})],
        mode=mode,
    )
    environment = dict(os.environ, PYTHONPATH=SRC, QOR_CONNECTIONS_FILE=str(path))
    done = subprocess.run(
        [sys.executable, "-m", "qor", "connections"],
        cwd=str(tmp_path), env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True, timeout=60,
    )
    assert (done.returncode, done.stdout) == (code, stdout)
    assert done.stderr.startswith(stderr_start)
    assert bool(done.stderr) == bool(stderr_start)
