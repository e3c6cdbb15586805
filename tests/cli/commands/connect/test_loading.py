"""Load-time behaviour, each case in a fresh interpreter through the real import system."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

from paths import ROOT, SRC

BOUND_NAMES = [
    "create_session",
    "get_salesforce_access_info",
    "load_connection",
    "connect",
    "_verify_snowflake",
    "_verify_salesforce",
    "__test__",
]


def expect_ok(process):
    assert process.returncode == 0, process.stderr
    return process.stdout


def test_load_binds_outside_operations_then_operations_in_order(python):
    out = expect_ok(python('''
        stand_ins()
        import qor.cli.commands.connect as m
        print(imported)
        print([name for name in vars(m) if not name.startswith("__") or name == "__test__"])
        print(m.__test__ == {} and type(m.__test__) is dict)
        print(repr(m.__doc__))
        print(m.create_session is sys.modules["qor.user.auth"].create_session,
              m.load_connection is sys.modules["qor.user.connections"].load_connection,
              m.get_salesforce_access_info is sys.modules["qor.user.salesforce_auth"].get_salesforce_access_info)
        print(m.__name__, sys.modules["qor.cli.commands.connect"] is m)
    '''))
    lines = out.splitlines()
    assert lines[0] == "['qor.user.auth', 'qor.user.salesforce_auth', 'qor.user.connections']"
    assert lines[1] == repr(BOUND_NAMES)
    assert lines[2] == "True"
    assert lines[3] == repr("\nConnect command implementation - verify a connection works.\n")
    assert lines[4] == "True True True"
    assert lines[5] == "qor.cli.commands.connect True"


@pytest.mark.parametrize(
    "changes, error, imported",
    [
        ({"auth": None}, "ModuleNotFoundError: No module named 'qor.user.auth'", []),
        ({"auth": "x = 1\n"}, "ImportError: cannot import name create_session", ["qor.user.auth"]),
        (
            {"salesforce_auth": ""},
            "ImportError: cannot import name get_salesforce_access_info",
            ["qor.user.auth", "qor.user.salesforce_auth"],
        ),
        (
            {"connections": "raise ValueError('store module is broken')\n"},
            "ValueError: store module is broken",
            ["qor.user.auth", "qor.user.salesforce_auth", "qor.user.connections"],
        ),
        ({"connections": "load_connection = None\n"}, None, None),  # not tested at load
    ],
)
def test_failed_loads_stop_at_the_failing_step(python, changes, error, imported):
    out = expect_ok(python('''
        stand_ins(**%r)
        try:
            import qor.cli.commands.connect as m
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e))
            print(imported)
            print("qor.cli.commands.connect" in sys.modules)
        else:
            print("loaded", m.load_connection)
    ''' % (changes,)))
    if error is None:
        assert out == "loaded None\n"
    else:
        assert out.splitlines() == [error, repr(imported), "False"]


def test_missing_name_falls_back_to_a_loaded_submodule(python):
    out = expect_ok(python('''
        stand_ins(auth="import sys, types\\n"
                       "sys.modules[__name__ + '.create_session'] = types.ModuleType(__name__ + '.create_session')\\n")
        import qor.cli.commands.connect as m
        print(m.create_session is sys.modules["qor.user.auth.create_session"])
    '''))
    assert out == "True\n"


def test_failed_load_forgets_the_module_so_the_next_import_starts_over(python):
    out = expect_ok(python('''
        stand_ins(auth="x = 1\\n")
        try:
            import qor.cli.commands.connect
        except ImportError as e:
            print(e)
        finder = sys.meta_path[0]
        finder.sources["qor.user.auth"] = "def create_session(connection_name):\\n    pass\\n"
        del sys.modules["qor.user.auth"]
        import qor.cli.commands.connect as m
        print(imported, m.create_session.__name__)
    '''))
    assert out.splitlines() == [
        "cannot import name create_session",
        "['qor.user.auth', 'qor.user.auth', 'qor.user.salesforce_auth', 'qor.user.connections'] create_session",
    ]


def test_failed_manual_exec_leaves_no_half_made_module_in_the_table(python):
    out = expect_ok(python('''
        stand_ins(connections="")
        import importlib.util
        spec = importlib.util.find_spec("qor.cli.commands.connect")
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            print(e)
        print("qor.cli.commands.connect" in sys.modules)
    '''))
    assert out.splitlines() == ["cannot import name load_connection", "False"]


def test_second_import_and_reload_give_the_recorded_module_and_run_nothing_again(python):
    out = expect_ok(python('''
        stand_ins()
        import importlib, builtins
        import qor.cli.commands.connect as first
        connect = first.connect
        del sys.modules["qor.cli.commands.connect"]
        builtins.print = lambda *a, **k: sys.stdout.write("replaced print\\n")
        import qor.cli.commands.connect as second
        again = importlib.reload(second)
        sys.stdout.write("%s %s %s %s\\n" % (first is second, again is second, second.connect is connect, imported))
        sys.stdout.write("%s\\n" % second.connect("anything"))  # prints through the captured print
    '''))
    assert out.splitlines() == [
        "True True True ['qor.user.auth', 'qor.user.salesforce_auth', 'qor.user.connections']",
        "Error: Connection 'anything' not found.",
        "1",
    ]


def test_exec_on_another_module_object_is_refused(python):
    out = expect_ok(python('''
        stand_ins()
        import importlib.util
        spec = importlib.util.find_spec("qor.cli.commands.connect")
        first = importlib.util.module_from_spec(spec)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(other)
        except RuntimeError as e:
            print(e)
        print(sys.modules["qor.cli.commands.connect"] is first, hasattr(other, "connect"))
        print(importlib.util.module_from_spec(spec) is first)
    '''))
    assert out.splitlines() == [
        "Module 'connect' has already been imported. Re-initialisation is not supported.",
        "True False",
        "True",
    ]


def test_missing_builtin_print_stops_the_load(python):
    out = expect_ok(python('''
        stand_ins()
        import builtins
        saved = builtins.print
        del builtins.print
        try:
            import qor.cli.commands.connect
        except NameError as e:
            message = str(e)
        builtins.print = saved
        print(message, imported, "qor.cli.commands.connect" in sys.modules)
        import qor.cli.commands.connect as m   # starts over once print is back
        print(m.connect("x"))
    '''))
    assert out.splitlines() == [
        "name 'print' is not defined [] False",
        "Error: Connection 'x' not found.",
        "1",
    ]


def test_second_interpreter_is_refused(python):
    out = expect_ok(python('''
        stand_ins()
        import qor.cli.commands.connect as m
        import os, tempfile
        result = os.path.join(tempfile.mkdtemp(), "result")
        code = ("try:\\n"
                "    import qor.cli.commands.connect\\n"
                "except ImportError as e:\\n"
                "    open(%r, 'w').write(type(e).__name__ + ': ' + str(e))\\n"
                "else:\\n"
                "    open(%r, 'w').write('loaded')\\n") % (result, result)
        try:
            import _testcapi
            _testcapi.run_in_subinterp(code)
        except ImportError:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            interpreters.run_string(interp, code)
            interpreters.destroy(interp)
        print(open(result).read())
        print(m.connect("x"))
    '''))
    assert out.splitlines() == [
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "Error: Connection 'x' not found.",
        "1",
    ]


def test_load_on_the_built_for_version_gives_no_warning(python):
    out = expect_ok(python('''
        stand_ins()
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import qor.cli.commands.connect
        print([str(w.message) for w in caught])
    ''', "-W", "error"))
    assert out == "[]\n"


@pytest.fixture(scope="module")
def other_version_tree(tmp_path_factory):
    """A copy of the package whose module claims to be built for another minor version."""
    if shutil.which(os.environ.get("CXX", "g++")) is None:
        pytest.skip("no C++ compiler to build the variant")
    tree = tmp_path_factory.mktemp("variant")
    minor = sys.version_info[1] - 1
    environment = dict(os.environ, CPPFLAGS="-DQOR_BUILT_FOR_MINOR=%d" % minor)
    subprocess.run(
        [sys.executable, "setup.py", "-q", "build_ext", "--build-lib", str(tree / "lib"),
         "--build-temp", str(tree / "tmp")],
        cwd=ROOT, env=environment, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
    )
    package = tree / "pkg"
    shutil.copytree(os.path.join(SRC, "qor"), str(package / "qor"),
                    ignore=shutil.ignore_patterns("*.so", "__pycache__", "connect"))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    shutil.copy(str(tree / "lib" / "qor" / "cli" / "commands" / ("connect" + suffix)),
                str(package / "qor" / "cli" / "commands"))
    return str(package), minor


def test_load_on_another_version_warns_and_goes_on(python, other_version_tree):
    package, minor = other_version_tree
    out = expect_ok(python('''
        stand_ins()
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import qor.cli.commands.connect as m
        print([(w.category.__name__, str(w.message)) for w in caught])
        print(m.connect("x"))
    ''', pythonpath=package))
    running = "%d.%d" % sys.version_info[:2]
    built = "3.%d" % minor
    lines = out.splitlines()
    assert lines[0] == repr([("RuntimeWarning",
                              "qor.cli.commands.connect was built for Python %s but is running on "
                              "Python %s" % (built, running))])
    assert lines[1:] == ["Error: Connection 'x' not found.", "1"]


def test_version_warning_as_error_stops_the_load(python, other_version_tree):
    package, _ = other_version_tree
    out = expect_ok(python('''
        stand_ins()
        import warnings
        try:
            import qor.cli.commands.connect
        except RuntimeWarning as e:
            print("RuntimeWarning", "qor.cli.commands.connect" in sys.modules, imported)
        warnings.resetwarnings()
        warnings.simplefilter("ignore")
        import qor.cli.commands.connect as m
        print(m.connect("x"))
    ''', "-W", "error::RuntimeWarning", pythonpath=package))
    assert out.splitlines() == [
        "RuntimeWarning False []",
        "Error: Connection 'x' not found.",
        "1",
    ]
