"""Benchmarks of the connect command: the native module against its plain-Python rendering.

    .venv/py3.9/bin/python bench/run.py [--output PATH] [--calls N] [--sink KIND] [--quick]
    (`make bench` builds the module first and runs this)

Prints a table and writes it as JSON (default build/bench/results.json). Nothing here asserts
a time: each figure is compared with its goal and reported as met or not met.

1. Cost per call of `connect` on four paths, with instant in-process stand-ins for the
   services (plain Python functions returning objects made beforehand) and a sink for
   sys.stdout and sys.stderr whose write is the built-in len (--sink python: a Python
   method; --sink devnull: a text file on /dev/null):
       snowflake    a Snowflake record; session stand-in with three queries and close()
       salesforce   a Salesforce record; access-info stand-in, a stand-in `requests` module
                    in sys.modules whose get() returns a response stand-in
       not-found    load_connection returns None
       failure      load_connection raises StoreError: the handler of connect runs, prints
                    the message and traceback.print_exc() writes the traceback to the sink
   Instructions per call come from callgrind totals (--collect-atstart=yes): a process making
   N calls minus one making none, both after the same warm-up, same script. Wall-time
   medians, alternating the implementations in one process, are given for information.
2. The command's own overhead: the same figures minus a floor that makes only the outside
   calls (the same prints of the same texts, the same stand-in calls, texts prepared
   beforehand). The floor is a Python function, so its own bytecode counts in it: a native
   module that makes the same calls from C can come out below it (a negative overhead).
   "floor/plain" is the best ratio to the plain rendering any implementation could reach.
3. Cold start: -X importtime of the module with the real services; `python -m qor connect
   NAME` against the loopback emulators against bench/http_floor.py (only the same HTTP
   requests with `requests`, see there); which of requests, jwt and cryptography get
   imported on paths that do not need them.
4. Memory of the native module over 100,000 calls of each path.
5. TCP connections accepted by the Snowflake emulator during one `qor connect`.

Standard library only, plus the project and the emulators in tests/emulators.
"""

import importlib.machinery
import os
import sys
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
TESTS = os.path.join(ROOT, "tests")
BENCH = os.path.join(ROOT, "bench")
for _path in (BENCH, TESTS, SRC):
    if _path not in sys.path:
        sys.path.insert(0, _path)

IMPLEMENTATIONS = ("module", "plain", "floor")
PATHS = ("snowflake", "salesforce", "not-found", "failure")
NAMES = {"snowflake": "warehouse", "salesforce": "crm", "not-found": "missing", "failure": "broken"}
WARM_UP = 50

# Goals.
INSTRUCTION_RATIO_GOAL = 0.75   # module / plain, per call, each path
OVERHEAD_RATIO_GOAL = 1 / 8     # (module - floor) / (plain - floor), each path
COLD_START_GOAL = 1.15          # qor connect / HTTP floor, wall time
CONNECTIONS_GOAL = 1            # TCP connections per Snowflake check


# -- stand-ins for the services, the HTTP client and the terminal --------------------------

class Sink:
    """Standard output or error that keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class BuiltinSink:
    """Standard output or error whose write is a built-in function: the cheapest write."""

    write = len  # a built-in is not a descriptor: sink.write(text) is len(text)

    def flush(self):
        pass


SINKS = ("builtin", "python", "devnull")


def make_sink():
    """The sink named by QOR_BENCH_SINK: "builtin" (write is len, the default), "python"
    (a Python method) or "devnull" (a text file on /dev/null, as a real stdout is built)."""
    kind = os.environ.get("QOR_BENCH_SINK", "builtin")
    if kind == "devnull":
        return open(os.devnull, "w", encoding="utf-8")
    if kind == "python":
        return Sink()
    return BuiltinSink()


class Recorder(Sink):
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)
        return len(text)

    def text(self):
        return "".join(self.parts)


class Query:
    __slots__ = ("rows",)

    def __init__(self, rows):
        self.rows = rows

    def collect(self):
        return self.rows


QUERIES = {
    "SELECT CURRENT_VERSION()": Query([("8.40.1",)]),
    "SELECT CURRENT_DATABASE()": Query([("ANALYTICS",)]),
    "SELECT CURRENT_SCHEMA()": Query([("PUBLIC",)]),
}


class Session:
    __slots__ = ()

    def sql(self, text):
        return QUERIES[text]

    def close(self):
        pass


RECORDS = {
    "warehouse": {"connection_type": "snowflake", "account": "myorg-analytics"},
    "crm": {"connection_type": "salesforce", "authenticator": "jwt_bearer"},
}
ACCESS_INFO = {"access_token": "stand-in-access-token", "instance_url": "https://org.example.test"}
FAILURE_TEXT = "Connections file /nowhere/connections.toml is not valid TOML (line 3)."


def load_connection(name):
    return RECORDS.get(name)


def load_connection_failing(name):
    from qor.user.errors import StoreError

    raise StoreError(FAILURE_TEXT)


def create_session(connection_name):
    return Session()


def get_salesforce_access_info(name):
    return ACCESS_INFO


class Response:
    __slots__ = ()

    def raise_for_status(self):
        pass


RESPONSE = Response()


def requests_get(url, headers=None, timeout=None, stream=False):
    return RESPONSE


STAND_IN_REQUESTS = types.ModuleType("requests", "Stand-in HTTP client of the benchmarks.")
STAND_IN_REQUESTS.get = requests_get
# The spec of a module that has finished loading, as the import system leaves it: `import`
# reads _initializing from it on every import statement.
STAND_IN_REQUESTS.__spec__ = importlib.machinery.ModuleSpec("requests", None)
STAND_IN_REQUESTS.__spec__._initializing = False


# -- the floor: only the outside calls, texts prepared beforehand --------------------------

SEPARATOR = "=" * 60
F_SF_HEADER = "Verifying Snowflake Connection: warehouse"
F_SFDC_HEADER = "Verifying Salesforce Connection: crm"
F_QUERY = "Verifying connection with query..."
F_API = "Verifying connection with API call..."
F_VERIFIED = "\u2713 Connection verified successfully!"
F_VERSION = "  Snowflake Version: 8.40.1"
F_DATABASE = "  Current Database: ANALYTICS"
F_SCHEMA = "  Current Schema: PUBLIC"
F_INSTANCE = "  Instance URL: https://org.example.test"
F_API_VERSION = "  API Version: v58.0"
F_NOT_FOUND = "Error: Connection 'missing' not found."
F_FAILURE = "Error verifying connection: " + FAILURE_TEXT
Q_VERSION, Q_DATABASE, Q_SCHEMA = QUERIES
F_URL = "https://org.example.test/services/data/v58.0/sobjects"
F_HEADERS = {"Authorization": "Bearer stand-in-access-token", "Content-Type": "application/json"}
F_TIMEOUT = (10, 60)


def floor_snowflake(name):
    load_connection(name)
    print(SEPARATOR)
    print(F_SF_HEADER)
    print(SEPARATOR)
    print()
    session = create_session(connection_name=name)
    print(F_QUERY)
    session.sql(Q_VERSION).collect()
    session.sql(Q_DATABASE).collect()
    session.sql(Q_SCHEMA).collect()
    print()
    print(F_VERIFIED)
    print(F_VERSION)
    print(F_DATABASE)
    print(F_SCHEMA)
    print()
    session.close()
    return 0


def floor_salesforce(name):
    load_connection(name)
    print(SEPARATOR)
    print(F_SFDC_HEADER)
    print(SEPARATOR)
    print()
    get_salesforce_access_info(name)
    print(F_API)
    requests_get(F_URL, headers=F_HEADERS, timeout=F_TIMEOUT, stream=True).raise_for_status()
    print()
    print(F_VERIFIED)
    print(F_INSTANCE)
    print(F_API_VERSION)
    print()
    return 0


def floor_not_found(name):
    load_connection(name)
    print(F_NOT_FOUND)
    return 1


def floor_failure(name):
    try:
        load_connection_failing(name)
    except Exception:
        print(F_FAILURE)
        traceback.print_exc()
        return 1


FLOORS = {"snowflake": floor_snowflake, "salesforce": floor_salesforce,
          "not-found": floor_not_found, "failure": floor_failure}


def implementation(impl, path):
    """The callable of `impl` for `path`, with the stand-ins bound where it finds them."""
    global traceback
    import traceback

    sys.modules["requests"] = STAND_IN_REQUESTS
    if impl == "floor":
        return FLOORS[path]
    if impl == "module":
        import qor.cli.commands.connect as command

        if not command.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            raise SystemExit("qor.cli.commands.connect is not the built module: %s" % command.__file__)
    else:
        import plain_connect as command
    command.load_connection = load_connection_failing if path == "failure" else load_connection
    command.create_session = create_session
    command.get_salesforce_access_info = get_salesforce_access_info
    return command.connect


def with_output(sink, function, *args):
    saved = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = sink
    try:
        return function(*args)
    finally:
        sys.stdout, sys.stderr = saved


def repeat(function, name, count):
    for _ in range(count):
        function(name)


# -- workers, run as subprocesses of the main run -----------------------------------------

def worker_calls(impl, path, count):
    """WARM_UP calls, then `count` more: the process measured by callgrind."""
    function = implementation(impl, path)
    name = NAMES[path]
    sink = make_sink()
    with_output(sink, repeat, function, name, WARM_UP)
    with_output(sink, repeat, function, name, count)


def worker_walltime(path, rounds, batch):
    from time import perf_counter

    functions = {impl: implementation(impl, path) for impl in IMPLEMENTATIONS}
    name = NAMES[path]
    sink = make_sink()
    samples = {impl: [] for impl in IMPLEMENTATIONS}
    for function in functions.values():
        with_output(sink, repeat, function, name, WARM_UP)
    order = list(IMPLEMENTATIONS)
    for round_number in range(rounds):
        # Alternate the order so that no implementation always runs first after another.
        for impl in (order if round_number % 2 == 0 else order[::-1]):
            function = functions[impl]
            start = perf_counter()
            with_output(sink, repeat, function, name, batch)
            samples[impl].append((perf_counter() - start) / batch * 1e6)
    return samples


def _resident_bytes():
    with open("/proc/self/statm") as handle:
        return int(handle.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def worker_memory(calls):
    import gc
    from array import array

    result = {}
    sink = make_sink()
    for path in PATHS:
        function = implementation("module", path)
        name = NAMES[path]
        with_output(sink, repeat, function, name, WARM_UP)
        # Samples go into storage made beforehand, so that taking one allocates nothing that
        # outlives it.
        rss = array("q", [0, 0, 0])
        blocks = array("q", [0, 0, 0])
        for step in range(3):
            if step:
                with_output(sink, repeat, function, name, calls // 2)
            gc.collect()
            rss[step] = _resident_bytes()
            blocks[step] = sys.getallocatedblocks()
        result[path] = [{"calls": step * (calls // 2), "rss_bytes": rss[step],
                         "allocated_blocks": blocks[step]} for step in range(3)]
    return result


def worker_outputs():
    """What each implementation writes on each path, to show that the floor prints the same."""
    result = {}
    for path in PATHS:
        for impl in IMPLEMENTATIONS:
            function = implementation(impl, path)
            out, err = Recorder(), Recorder()
            saved = sys.stdout, sys.stderr
            sys.stdout, sys.stderr = out, err
            try:
                code = function(NAMES[path])
            finally:
                sys.stdout, sys.stderr = saved
            result["%s/%s" % (impl, path)] = {"code": code, "stdout": out.text(),
                                              "stderr_lines": err.text().count("\n")}
    return result


def worker_modules(arguments):
    """Run `qor ARGUMENTS` (or only import the command module) and tell which of the heavy
    packages got imported."""
    import json

    channel = os.fdopen(os.dup(1), "w")
    sink = make_sink()
    if arguments == ["import"]:
        import qor.cli.commands.connect  # noqa: F401
    else:
        from qor.cli.main import main

        with_output(sink, main, arguments)
    heavy = [name for name in ("requests", "jwt", "cryptography") if name in sys.modules]
    channel.write(json.dumps(heavy) + "\n")
    channel.close()


def worker_main(argv):
    import json

    kind = argv[0]
    if kind == "calls":
        worker_calls(argv[1], argv[2], int(argv[3]))
        return
    channel = os.fdopen(os.dup(1), "w")
    if kind == "walltime":
        result = worker_walltime(argv[1], int(argv[2]), int(argv[3]))
    elif kind == "memory":
        result = worker_memory(int(argv[1]))
    elif kind == "outputs":
        result = worker_outputs()
    elif kind == "modules":
        channel.close()
        worker_modules(argv[1:])
        return
    else:
        raise SystemExit("unknown worker " + kind)
    channel.write(json.dumps(result) + "\n")
    channel.close()


if __name__ == "__main__" and sys.argv[1:2] == ["--worker"]:
    worker_main(sys.argv[2:])
    sys.exit(0)


# -- the main run ------------------------------------------------------------------------

import argparse  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ThreadPoolExecutor  # noqa: E402

THIS = os.path.abspath(__file__)


def worker_env():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONHASHSEED"] = "0"  # the same string hashes in the N-call and the no-call run
    return env


def run_worker(args, env=None):
    done = subprocess.run([sys.executable, THIS, "--worker"] + list(args), env=env or worker_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise SystemExit("worker %s failed:\n%s" % (" ".join(args), done.stderr.decode(errors="replace")))
    lines = done.stdout.decode().strip().splitlines()
    return json.loads(lines[-1]) if lines else None


_TOTALS = re.compile(r"^(?:totals|summary):\s+(\d+)", re.M)


def callgrind_instructions(impl, path, count, workdir):
    out = os.path.join(workdir, "callgrind.%s.%s.%d" % (impl, path, count))
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--collect-atstart=yes", "--callgrind-out-file=" + out,
         "-q", sys.executable, THIS, "--worker", "calls", impl, path, str(count)],
        env=worker_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False,
    )
    if done.returncode != 0:
        raise SystemExit("callgrind run %s %s %d failed:\n%s"
                         % (impl, path, count, done.stderr.decode(errors="replace")))
    with open(out) as handle:
        match = _TOTALS.search(handle.read())
    if not match:
        raise SystemExit("no totals in " + out)
    return int(match.group(1))


def measure_instructions(calls, jobs):
    # One uninstrumented run per implementation first, so that every instrumented run finds
    # the same compiled files.
    for impl in IMPLEMENTATIONS:
        for path in PATHS:
            run_worker(["calls", impl, path, "1"])
    workdir = tempfile.mkdtemp(prefix="qor-bench-callgrind-")
    try:
        tasks = [(impl, path, count) for path in PATHS for impl in IMPLEMENTATIONS
                 for count in (0, calls)]
        with ThreadPoolExecutor(jobs) as pool:
            totals = list(pool.map(lambda task: callgrind_instructions(*task, workdir), tasks))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    by_task = dict(zip(tasks, totals))
    result = {}
    for path in PATHS:
        row = {}
        for impl in IMPLEMENTATIONS:
            row[impl] = (by_task[(impl, path, calls)] - by_task[(impl, path, 0)]) / calls
        row["ratio"] = row["module"] / row["plain"]
        row["module_overhead"] = row["module"] - row["floor"]
        row["plain_overhead"] = row["plain"] - row["floor"]
        row["overhead_ratio"] = row["module_overhead"] / row["plain_overhead"]
        row["floor_share_of_plain"] = row["floor"] / row["plain"]
        result[path] = row
    return result


def summary(values):
    ordered = sorted(values)
    n = len(ordered)
    return {"median": statistics.median(ordered), "p10": ordered[int(0.1 * (n - 1))],
            "p90": ordered[int(round(0.9 * (n - 1)))], "min": ordered[0], "max": ordered[-1],
            "samples": n}


def measure_walltime(rounds, batch):
    result = {}
    for path in PATHS:
        samples = run_worker(["walltime", path, str(rounds), str(batch)])
        row = {impl: summary(samples[impl]) for impl in IMPLEMENTATIONS}
        row["ratio"] = row["module"]["median"] / row["plain"]["median"]
        overhead_module = row["module"]["median"] - row["floor"]["median"]
        overhead_plain = row["plain"]["median"] - row["floor"]["median"]
        row["module_overhead_us"] = overhead_module
        row["plain_overhead_us"] = overhead_plain
        row["overhead_ratio"] = overhead_module / overhead_plain if overhead_plain > 0 else None
        result[path] = row
    return result


def check_outputs():
    """The floor prints what the implementations print; their results agree."""
    outputs = run_worker(["outputs"])
    problems = []
    for path in PATHS:
        module, plain, floor = (outputs["%s/%s" % (impl, path)] for impl in IMPLEMENTATIONS)
        if module["stdout"] != plain["stdout"] or module["code"] != plain["code"]:
            problems.append("%s: module and plain rendering differ" % path)
        if floor["stdout"] != plain["stdout"]:
            problems.append("%s: the floor prints other texts" % path)
        if (module["stderr_lines"] > 0) != (plain["stderr_lines"] > 0):
            problems.append("%s: only one implementation wrote a traceback" % path)
    return problems


# Cold start.

_IMPORT_LINE = re.compile(r"^import time:\s+(\d+)\s+\|\s+(\d+)\s+\|(\s*)(\S+)\s*$")


def measure_importtime(runs):
    env = worker_env()
    env["PYTHONPATH"] = SRC
    per_module = {}
    for _ in range(runs):
        done = subprocess.run(
            [sys.executable, "-X", "importtime", "-c", "import qor.cli.commands.connect"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
        )
        for line in done.stderr.decode().splitlines():
            match = _IMPORT_LINE.match(line)
            if not match:
                continue
            name = match.group(4)
            if name == "qor" or name.startswith("qor."):
                per_module.setdefault(name, []).append(int(match.group(2)))
    return {name: statistics.median(values) for name, values in sorted(per_module.items())}


def _write_private(path, data):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(descriptor, data if isinstance(data, bytes) else data.encode("utf-8"))
    finally:
        os.close(descriptor)


def _store_text(snowflake, salesforce, keys):
    return (
        "[warehouse]\n"
        'connection_type = "snowflake"\n'
        'account = "myorg-analytics"\n'
        'user = "ci_bot"\n'
        'private_key_file = "%s"\n'
        'database = "ANALYTICS"\n'
        'schema = "PUBLIC"\n'
        'warehouse = "XS_WH"\n'
        'role = "REPORTER"\n'
        'host = "%s"\n'
        "port = %d\n"
        'protocol = "http"\n'
        "connect_timeout = 5\n"
        "statement_timeout = 10\n"
        "\n"
        "[crm]\n"
        'connection_type = "salesforce"\n'
        'authenticator = "jwt_bearer"\n'
        'login_url = "%s"\n'
        'client_id = "qor-bench-app"\n'
        'username = "integration@example.com"\n'
        'private_key_file = "%s"\n'
        "connect_timeout = 5\n"
        "read_timeout = 10\n"
    ) % (keys["snowflake"], snowflake.host, snowflake.port, salesforce.login_url,
         keys["salesforce"])


class AcceptCounter:
    """Counts the TCP connections a test server accepts."""

    def __init__(self, server):
        self.count = 0
        accept = server.get_request

        def counting_accept():
            accepted = accept()
            self.count += 1
            return accepted

        server.get_request = counting_accept


def _timed_run(command, env):
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    elapsed = time.perf_counter() - start
    return elapsed, done.returncode, done.stdout.decode(errors="replace")


def measure_cold_start(runs, workdir):
    from emulators.keys import new_key_pair
    from emulators.salesforce import SalesforceEmulator
    from emulators.snowflake import SnowflakeEmulator

    keys = {}
    pems = {}
    for role in ("snowflake", "salesforce"):
        pems[role] = new_key_pair()
        keys[role] = os.path.join(workdir, role + ".p8")
        _write_private(keys[role], pems[role][0])

    result = {}
    with SnowflakeEmulator(version="8.40.1") as snowflake, SalesforceEmulator() as salesforce:
        snowflake.add_keypair_user("myorg-analytics", "ci_bot", pems["snowflake"][1])
        salesforce.add_jwt_app("qor-bench-app", pems["salesforce"][1], ["integration@example.com"])
        store = os.path.join(workdir, "connections.toml")
        _write_private(store, _store_text(snowflake, salesforce, keys))
        accepted = {"snowflake": AcceptCounter(snowflake._server),
                    "salesforce": AcceptCounter(salesforce._server)}

        env = worker_env()
        env.pop("QOR_HOME", None)
        env["QOR_CONNECTIONS_FILE"] = store
        env["PYTHONPATH"] = SRC
        env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            env.pop(name, None)

        commands = {
            "snowflake": {
                "qor": [sys.executable, "-m", "qor", "connect", "warehouse"],
                "floor": [sys.executable, os.path.join(BENCH, "http_floor.py"), "snowflake",
                          snowflake.url, keys["snowflake"], "myorg-analytics", "ci_bot",
                          "ANALYTICS", "PUBLIC", "XS_WH", "REPORTER"],
            },
            "salesforce": {
                "qor": [sys.executable, "-m", "qor", "connect", "crm"],
                "floor": [sys.executable, os.path.join(BENCH, "http_floor.py"), "salesforce",
                          salesforce.login_url, keys["salesforce"], "qor-bench-app",
                          "integration@example.com"],
            },
        }
        # Which heavy packages each path imports (checked in the same environment).
        modules = {}
        for label, arguments in (("import qor.cli.commands.connect", ["import"]),
                                 ("qor connections", ["connections"]),
                                 ("qor connect (not found)", ["connect", "missing"]),
                                 ("qor connect warehouse (Snowflake key pair)", ["connect", "warehouse"]),
                                 ("qor connect crm (Salesforce JWT bearer)", ["connect", "crm"])):
            modules[label] = run_worker(["modules"] + arguments, env)
        result["heavy_imports"] = modules

        for service, pair in commands.items():
            for kind in ("qor", "floor"):  # compile and cache once before timing
                _elapsed, code, output = _timed_run(pair[kind], env)
                if code != 0:
                    raise SystemExit("%s %s failed (exit %d):\n%s" % (kind, service, code, output))
            times = {"qor": [], "floor": []}
            connections = {"qor": [], "floor": []}
            counter = accepted[service]
            for run in range(runs):
                for kind in (("qor", "floor") if run % 2 == 0 else ("floor", "qor")):
                    before = counter.count
                    elapsed, code, output = _timed_run(pair[kind], env)
                    if code != 0:
                        raise SystemExit("%s %s failed (exit %d):\n%s" % (kind, service, code, output))
                    time.sleep(0.05)  # let the server thread finish counting
                    times[kind].append(elapsed * 1e3)
                    connections[kind].append(counter.count - before)
            row = {kind: summary(values) for kind, values in times.items()}
            row["ratio"] = row["qor"]["median"] / row["floor"]["median"]
            row["connections"] = connections
            result[service] = row
    return result


def measure_memory(calls):
    return run_worker(["memory", str(calls)])


# Report.

def verdict(ok):
    return "met" if ok else "NOT MET"


def goals(results):
    out = []
    instructions = results["instructions"]
    for path in PATHS:
        row = instructions[path]
        out.append(("instructions module/plain <= %.2f (%s)" % (INSTRUCTION_RATIO_GOAL, path),
                    "%.3f" % row["ratio"], row["ratio"] <= INSTRUCTION_RATIO_GOAL))
    for path in PATHS:
        row = instructions[path]
        out.append(("own overhead module/plain <= 1/8 (%s)" % path,
                    "%.3f" % row["overhead_ratio"], row["overhead_ratio"] <= OVERHEAD_RATIO_GOAL))
    for service in ("snowflake", "salesforce"):
        row = results["cold_start"][service]
        out.append(("qor connect / HTTP floor <= %.2f (%s)" % (COLD_START_GOAL, service),
                    "%.3f" % row["ratio"], row["ratio"] <= COLD_START_GOAL))
    for path, samples in results["memory"].items():
        # Flat: from the middle sample to the end, less than one block or one page per
        # 10,000 calls.
        middle, end = samples[1], samples[2]
        span = end["calls"] - middle["calls"]
        blocks = end["allocated_blocks"] - middle["allocated_blocks"]
        rss = end["rss_bytes"] - middle["rss_bytes"]
        page = os.sysconf("SC_PAGE_SIZE")
        ok = blocks < span / 10000 and rss <= page * max(1, span // 10000)
        out.append(("no memory growth (%s)" % path,
                    "%+d blocks, %+d KiB over last %d calls" % (blocks, rss // 1024, span), ok))
    snowflake = results["cold_start"]["snowflake"]["connections"]["qor"]
    out.append(("TCP connections per Snowflake check == 1",
                "%s" % sorted(set(snowflake)), set(snowflake) == {CONNECTIONS_GOAL}))
    return out


def print_table(results):
    lines = []
    add = lines.append
    add("Machine: %s; Python %s" % (results["machine"]["cpu"], results["machine"]["python"]))
    add("")
    add("1-2. Instructions per call (callgrind, %d calls minus none)" % results["settings"]["calls"])
    add("%-11s %10s %10s %10s %7s %10s %11s %9s %11s" % (
        "path", "module", "plain", "floor", "ratio", "mod-floor", "plain-floor", "ovh.ratio",
        "floor/plain"))
    for path in PATHS:
        row = results["instructions"][path]
        add("%-11s %10.0f %10.0f %10.0f %7.3f %10.0f %11.0f %9.3f %11.3f" % (
            path, row["module"], row["plain"], row["floor"], row["ratio"],
            row["module_overhead"], row["plain_overhead"], row["overhead_ratio"],
            row["floor_share_of_plain"]))
    add("")
    add("Wall time per call, µs (in-process, alternating; median [p10-p90]), for information")
    add("%-11s %22s %22s %22s %7s %9s" % ("path", "module", "plain", "floor", "ratio", "ovh.ratio"))
    for path in PATHS:
        row = results["walltime"][path]
        cells = ["%6.2f [%6.2f-%6.2f]" % (row[i]["median"], row[i]["p10"], row[i]["p90"])
                 for i in IMPLEMENTATIONS]
        overhead = row["overhead_ratio"]
        add("%-11s %22s %22s %22s %7.3f %9s" % (
            path, cells[0], cells[1], cells[2], row["ratio"],
            "%.3f" % overhead if overhead is not None else "n/a"))
    add("")
    add("3. Cold start")
    add("-X importtime, cumulative µs (median of %d):" % results["settings"]["import_runs"])
    for name, value in results["importtime"].items():
        add("  %-40s %8.0f" % (name, value))
    cold = results["cold_start"]
    add("Wall time of one run, ms (median [p10-p90] of %d, interleaved):" % results["settings"]["cold_runs"])
    for service in ("snowflake", "salesforce"):
        row = cold[service]
        add("  %-11s qor %7.1f [%6.1f-%6.1f]   floor %7.1f [%6.1f-%6.1f]   ratio %.3f" % (
            service, row["qor"]["median"], row["qor"]["p10"], row["qor"]["p90"],
            row["floor"]["median"], row["floor"]["p10"], row["floor"]["p90"], row["ratio"]))
    add("Heavy packages imported (requests, jwt, cryptography):")
    for label, heavy in cold["heavy_imports"].items():
        add("  %-46s %s" % (label, ", ".join(heavy) if heavy else "none"))
    add("")
    add("4. Memory of the module (rss KiB / allocated blocks at start, middle, end)")
    for path, samples in results["memory"].items():
        add("  %-11s %s" % (path, "   ".join("%d calls: %d KiB / %d" % (
            s["calls"], s["rss_bytes"] // 1024, s["allocated_blocks"]) for s in samples)))
    add("")
    add("5. TCP connections accepted per run")
    for service in ("snowflake", "salesforce"):
        connections = cold[service]["connections"]
        add("  %-11s qor %s   floor %s" % (service, sorted(set(connections["qor"])),
                                          sorted(set(connections["floor"]))))
    add("")
    add("Goals")
    for label, value, ok in results["goals"]:
        add("  %-52s %-36s %s" % (label, value, verdict(ok)))
    if results["output_problems"]:
        add("")
        add("Output checks: " + "; ".join(results["output_problems"]))
    print("\n".join(lines))


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as handle:
            for line in handle:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": "%s, %d CPUs" % (cpu, os.cpu_count() or 0),
            "python": sys.version.split()[0], "executable": sys.executable}


def main():
    parser = argparse.ArgumentParser(description="Benchmarks of the connect command.")
    parser.add_argument("--output", default=os.path.join(ROOT, "build", "bench", "results.json"),
                        help="where to write the results as JSON (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=2000,
                        help="calls per instrumented process (default: %(default)s)")
    parser.add_argument("--jobs", type=int, default=2, help="callgrind processes at once")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke run")
    parser.add_argument("--sink", choices=SINKS, default="builtin",
                        help="what stands in for stdout and stderr in-process (default: %(default)s)")
    options = parser.parse_args()
    os.environ["QOR_BENCH_SINK"] = options.sink
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is needed for the instruction counts")

    quick = options.quick
    settings = {"calls": options.calls, "sink": options.sink, "wall_rounds": 7 if quick else 31,
                "wall_batch": 500 if quick else 2000, "import_runs": 3 if quick else 7,
                "cold_runs": 3 if quick else 10, "memory_calls": 10000 if quick else 100000}
    results = {"machine": machine(), "settings": settings}
    results["output_problems"] = check_outputs()
    results["instructions"] = measure_instructions(options.calls, options.jobs)
    results["walltime"] = measure_walltime(settings["wall_rounds"], settings["wall_batch"])
    results["importtime"] = measure_importtime(settings["import_runs"])
    workdir = tempfile.mkdtemp(prefix="qor-bench-")
    try:
        results["cold_start"] = measure_cold_start(settings["cold_runs"], workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    results["memory"] = measure_memory(settings["memory_calls"])
    results["goals"] = goals(results)
    print_table(results)
    os.makedirs(os.path.dirname(os.path.abspath(options.output)), exist_ok=True)
    with open(options.output, "w") as handle:
        json.dump(results, handle, indent=2)
    print()
    print("Results written to %s" % options.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
