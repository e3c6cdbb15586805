"""Show `qor` verifying saved connections against local emulators of Snowflake and Salesforce.

    .venv/py3.9/bin/python tools/demo.py      (after `make build`; `make demo` does both)
    VENV/bin/python tools/demo.py --installed (the `qor` installed in VENV, e.g. from a wheel)

Everything is throw-away: RSA keys, the connections file and both emulators live only while
the demo runs, in a private temporary directory removed at the end. The real `qor` command
runs as a subprocess against them: two connections that work and one whose sign-in fails.
Exit status 0 when each command ended as it should (0, 0 and 1), 1 otherwise.
"""

import importlib.machinery
import importlib.util
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
TESTS = os.path.join(ROOT, "tests")
# --installed: run the `qor` command installed beside this interpreter, and import nothing
# of the project from the work tree but the emulators.
INSTALLED = "--installed" in sys.argv[1:]
for _path in ((TESTS,) if INSTALLED else (SRC, TESTS)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

ACCOUNT = "myorg-analytics"
SNOWFLAKE_USER = "ci_bot"
CLIENT_ID = "qor-demo-connected-app"
SALESFORCE_USER = "integration@example.com"
COMMAND_TIMEOUT = 60

# Shapes of what must never be shown: PEM blocks, JWTs (key-pair tokens and assertions) and
# Salesforce access tokens ("<org id>!<opaque>").
_SECRET_SHAPES = re.compile(
    r"-----BEGIN [A-Z ]*PRIVATE KEY-----"
    r"|eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}"
    r"|\b00D[A-Za-z0-9]{12,15}![A-Za-z0-9._-]{8,}"
)
WITHHELD = "[secret withheld by the demo]"


def heading(text):
    print()
    print("[%s]" % text)
    sys.stdout.flush()


def detail(text=""):
    print("  " + text if text else "")


def command_is_built():
    spec = importlib.util.find_spec("qor.cli.commands.connect")
    origin = getattr(spec, "origin", None) or ""
    return any(origin.endswith(suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES)


def write_private(path, data):
    """Write `data` to a new file readable by its owner only."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.fchmod(descriptor, 0o600)
        os.write(descriptor, data)
    finally:
        os.close(descriptor)


def toml_string(value):
    # A TOML basic string; the values here are paths, URLs and plain names.
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def connections_text(snowflake, salesforce, keys):
    def table(name, comment, values):
        lines = ["# " + comment, "[%s]" % name]
        for key, value in values:
            lines.append("%s = %s" % (key, value if isinstance(value, int) else toml_string(value)))
        return "\n".join(lines) + "\n"

    return "\n".join((
        table("warehouse", "Snowflake, key-pair sign-in: works", (
            ("connection_type", "snowflake"),
            ("account", ACCOUNT),
            ("user", SNOWFLAKE_USER),
            ("private_key_file", keys["snowflake"]),
            ("database", "ANALYTICS"),
            ("schema", "PUBLIC"),
            ("warehouse", "XS_WH"),
            ("role", "REPORTER"),
            ("host", snowflake.host),
            ("port", snowflake.port),
            ("protocol", "http"),
            ("connect_timeout", 5),
            ("statement_timeout", 10),
        )),
        table("crm", "Salesforce, JWT bearer flow: works", (
            ("connection_type", "salesforce"),
            ("authenticator", "jwt_bearer"),
            ("login_url", salesforce.login_url),
            ("client_id", CLIENT_ID),
            ("username", SALESFORCE_USER),
            ("private_key_file", keys["salesforce"]),
            ("connect_timeout", 5),
            ("read_timeout", 10),
        )),
        table("crm-unknown-key", "Salesforce, signed with a key the org does not know: fails", (
            ("connection_type", "salesforce"),
            ("authenticator", "jwt_bearer"),
            ("login_url", salesforce.login_url),
            ("client_id", CLIENT_ID),
            ("username", SALESFORCE_USER),
            ("private_key_file", keys["unknown"]),
            ("connect_timeout", 5),
            ("read_timeout", 10),
        )),
    ))


class SecretGuard:
    """Withholds anything secret-looking, or known to be secret, from what the demo prints."""

    def __init__(self, private_pems, emulators):
        self.emulators = emulators
        self.known = set()
        for pem in private_pems:
            for line in pem.decode("ascii").splitlines():
                if line and not line.startswith("-----"):
                    self.known.add(line)
        self.leaks = 0

    def _refresh(self):
        # Bearer tokens and assertions the clients have sent so far.
        for emulator in self.emulators:
            for request in list(emulator.requests):
                headers = request.headers
                for name, value in headers.items():
                    if name.lower() == "authorization" and value.startswith("Bearer "):
                        self.known.add(value[len("Bearer "):])
                form = getattr(request, "form", None) or {}
                for field in ("assertion", "client_secret", "refresh_token"):
                    if form.get(field):
                        self.known.add(form[field])

    def clean(self, line):
        self._refresh()
        cleaned = line
        for secret in self.known:
            if len(secret) >= 8 and secret in cleaned:
                cleaned = cleaned.replace(secret, WITHHELD)
        cleaned = _SECRET_SHAPES.sub(WITHHELD, cleaned)
        if cleaned != line:
            self.leaks += 1
        return cleaned


def qor_command():
    if INSTALLED:
        return [os.path.join(os.path.dirname(sys.executable), "qor")]
    return [sys.executable, "-m", "qor"]


def run_qor(arguments, environment, workdir, guard):
    """Run `qor ARGUMENTS`, print its output as it comes (standard error merged in) and return
    its exit code, or None when it had to be stopped."""
    print("$ %s %s" % ("qor" if INSTALLED else "python -m qor", " ".join(arguments)))
    sys.stdout.flush()
    process = subprocess.Popen(
        qor_command() + list(arguments),
        cwd=workdir, env=environment, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
    )
    timed_out = threading.Event()

    def stop():
        timed_out.set()
        process.kill()

    timer = threading.Timer(COMMAND_TIMEOUT, stop)
    timer.daemon = True
    timer.start()
    try:
        for raw in process.stdout:
            print(guard.clean(raw.decode("utf-8", "replace").rstrip("\r\n")))
            sys.stdout.flush()
        code = process.wait()
    finally:
        timer.cancel()
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdout.close()
    if timed_out.is_set():
        print("-> stopped after %d s without an answer" % COMMAND_TIMEOUT)
        return None
    print("-> exit code %d" % code)
    return code


def demo(workdir):
    from emulators.keys import new_key_pair
    from emulators.salesforce import SalesforceEmulator
    from emulators.snowflake import SnowflakeEmulator

    heading("1/6 Setting up: throw-away keys, both emulators and a connections file")
    key_dir = os.path.join(workdir, "keys")
    os.mkdir(key_dir, 0o700)
    pems = {}
    keys = {}
    for role in ("snowflake", "salesforce", "unknown"):
        pems[role] = new_key_pair()
        keys[role] = os.path.join(key_dir, role + ".p8")
        write_private(keys[role], pems[role][0])
    detail("Keys: three RSA 2048 key pairs, private halves as PKCS#8 PEM (mode 600) in")
    detail("      " + key_dir)

    with SnowflakeEmulator(version="8.40.1") as snowflake, SalesforceEmulator() as salesforce:
        snowflake.add_keypair_user(ACCOUNT, SNOWFLAKE_USER, pems["snowflake"][1])
        salesforce.add_jwt_app(CLIENT_ID, pems["salesforce"][1], [SALESFORCE_USER])
        detail("Snowflake emulator:  %s  (account %s, key-pair user %s)"
               % (snowflake.url, ACCOUNT, SNOWFLAKE_USER))
        detail("Salesforce emulator: %s  (connected app %s, user %s)"
               % (salesforce.url, CLIENT_ID, SALESFORCE_USER))
        detail("The third key is registered nowhere.")

        store = os.path.join(workdir, "connections.toml")
        text = connections_text(snowflake, salesforce, keys)
        write_private(store, text)
        detail()
        detail("Connections file %s (mode 600; keys are files, nothing secret inline):" % store)
        for line in text.splitlines():
            detail("  " + line if line else "")

        environment = dict(os.environ)
        environment.pop("QOR_HOME", None)
        environment.update({
            "QOR_CONNECTIONS_FILE": store,
            "PYTHONIOENCODING": "utf-8",
            "PYTHONUNBUFFERED": "1",
        })
        if INSTALLED:
            environment.pop("PYTHONPATH", None)
        else:
            environment["PYTHONPATH"] = SRC
        # The emulators are local: no proxy may stand in between.
        no_proxy = [entry for entry in (environment.get("NO_PROXY"), environment.get("no_proxy")) if entry]
        environment["NO_PROXY"] = environment["no_proxy"] = ",".join(no_proxy + ["127.0.0.1", "localhost"])

        guard = SecretGuard([pem[0] for pem in pems.values()], (snowflake, salesforce))
        steps = (
            ("2/6 qor connections: the saved connections by name and type",
             ["connections"], 0),
            ("3/6 qor connect warehouse: Snowflake key-pair sign-in and three queries (should work)",
             ["connect", "warehouse"], 0),
            ("4/6 qor connect crm: Salesforce JWT bearer token and one REST call (should work)",
             ["connect", "crm"], 0),
            ("5/6 qor connect crm-unknown-key: the org refuses the assertion (should fail)",
             ["connect", "crm-unknown-key"], 1),
        )
        results = []
        for title, arguments, expected in steps:
            heading(title)
            results.append((arguments, expected, run_qor(arguments, environment, workdir, guard)))

    heading("6/6 Summary")
    width = max(len(" ".join(arguments)) for arguments, _, _ in results)
    as_expected = True
    for arguments, expected, got in results:
        shown = "none (stopped)" if got is None else str(got)
        verdict = "as expected" if got == expected else "NOT AS EXPECTED"
        as_expected = as_expected and got == expected
        detail("qor %-*s  exit %s, expected %d: %s"
               % (width, " ".join(arguments), shown, expected, verdict))
    if guard.leaks:
        as_expected = False
        detail("%d output line(s) held something secret; it was withheld above." % guard.leaks)
    else:
        detail("No key, token or assertion appeared in any output.")
    detail()
    if as_expected:
        detail("Done: both working connections verified (exit 0), the failing one reported (exit 1).")
    else:
        detail("The demo did not go as it should: see the lines marked above.")
    return 0 if as_expected else 1


def _terminate(signum, frame):
    # Stop the way Ctrl-C does, so that the clean-up below runs.
    raise KeyboardInterrupt


def main():
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="replace")
    signal.signal(signal.SIGTERM, _terminate)
    print("qor demo: saved connections verified against local emulators of Snowflake and Salesforce")
    if not command_is_built():
        if INSTALLED:
            print("qor with its command module is not installed for this Python (%s)." % sys.executable)
        else:
            print("The command module qor.cli.commands.connect is not built for this Python (%s); "
                  "run `make build PYTHON=%s` first." % (sys.executable, sys.executable))
        return 1
    if INSTALLED and os.path.dirname(os.path.abspath(importlib.util.find_spec("qor").origin)).startswith(SRC):
        print("--installed, but qor is imported from the work tree (%s)." % SRC)
        return 1
    workdir = tempfile.mkdtemp(prefix="qor-demo-")
    try:
        return demo(workdir)
    except KeyboardInterrupt:
        print()
        print("Demo interrupted; cleaning up.")
        return 130
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
