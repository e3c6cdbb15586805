"""Fixtures for the command module: the loaded module with stand-ins for qor.user, and
fresh interpreters for everything that happens at load."""

import importlib
import os
import subprocess
import sys
import textwrap
import types

import pytest

from paths import ROOT, SRC

MODULE = "qor.cli.commands.connect"

# Runs first in every fresh interpreter: serves stand-ins for the qor.user modules and
# records which of them were imported, in order.
PRELUDE = r'''
import importlib.abc, importlib.util, sys

imported = []

class StandIns(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def __init__(self, sources):
        self.sources = sources
    def find_spec(self, fullname, path=None, target=None):
        if fullname in self.sources:
            if self.sources[fullname] is None:
                raise ModuleNotFoundError("No module named %r" % fullname, name=fullname)
            return importlib.util.spec_from_loader(fullname, self)
        return None
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        imported.append(module.__name__)
        exec(self.sources[module.__name__], module.__dict__)

STANDARD = {
    "qor.user.auth": "def create_session(connection_name):\n    raise RuntimeError('no session')\n",
    "qor.user.salesforce_auth": "def get_salesforce_access_info(name):\n    raise RuntimeError('no token')\n",
    "qor.user.connections": "def load_connection(name):\n    return None\n",
}

def stand_ins(**changes):
    sources = dict(STANDARD)
    for key, value in changes.items():
        sources["qor.user." + key] = value
    sys.meta_path.insert(0, StandIns(sources))
'''


def run_python(code, *args, env=None, pythonpath=SRC):
    """Runs `code` after the prelude in a fresh interpreter; returns the completed process."""
    environment = dict(os.environ)
    environment["PYTHONPATH"] = pythonpath
    environment.pop("PYTHONWARNINGS", None)
    environment.update(env or {})
    source = PRELUDE + "\n" + textwrap.dedent(code)
    return subprocess.run(
        [sys.executable, *args, "-c", source],
        cwd=ROOT,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )


@pytest.fixture
def python():
    return run_python


STAND_IN_OPERATIONS = {
    "qor.user.auth": "create_session",
    "qor.user.salesforce_auth": "get_salesforce_access_info",
    "qor.user.connections": "load_connection",
}


@pytest.fixture(scope="session")
def module():
    """The module, loaded in this process with stand-ins for the qor.user modules in
    sys.modules (unless an earlier test loaded it already); tests replace the bound names
    attribute by attribute."""
    if MODULE in sys.modules:
        return sys.modules[MODULE]
    saved = {name: sys.modules.get(name) for name in STAND_IN_OPERATIONS}
    for name, operation in STAND_IN_OPERATIONS.items():
        stand_in = types.ModuleType(name)

        def unexpected(*args, _operation=operation, **kwargs):
            raise AssertionError("stand-in %s called; the test should replace it" % _operation)

        setattr(stand_in, operation, unexpected)
        sys.modules[name] = stand_in
    try:
        return importlib.import_module(MODULE)
    finally:
        for name, previous in saved.items():
            if previous is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = previous


class Recorder:
    """Collects the calls a stand-in receives, in order, across all stand-ins of a test."""

    def __init__(self):
        self.calls = []

    def __call__(self, *entry):
        self.calls.append(entry)


@pytest.fixture
def calls():
    return Recorder()
