"""What the built module asks of the system that loads it."""

import os
import re
import shutil
import subprocess

import pytest

pytestmark = pytest.mark.skipif(
    os.environ.get("QOR_SANITIZE") == "1",
    reason="a sanitizer build needs the sanitizer and C++ runtimes by design",
)


@pytest.fixture(scope="module")
def library(module):
    return module.__file__


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip("%s is not installed" % name)
    return path


def test_needs_only_the_c_library_and_the_loader(library):
    dynamic = subprocess.run([tool("readelf"), "-d", library], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert "libc.so.6" in needed
    assert all(entry == "libc.so.6" or entry.startswith("ld-linux") for entry in needed), needed


def test_exports_only_the_entry_function(library):
    symbols = subprocess.run([tool("nm"), "-D", "--defined-only", library], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
    names = [line.split()[-1] for line in symbols.splitlines() if line.strip()]
    assert names == ["PyInit_connect"]


def test_python_symbols_are_left_to_the_host_and_nothing_to_a_cxx_runtime(library):
    symbols = subprocess.run([tool("nm"), "-D", "--undefined-only", library], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
    names = {line.split()[-1] for line in symbols.splitlines() if line.strip()}
    assert "PyModuleDef_Init" in names
    assert not [name for name in names if "@GLIBCXX" in name or "@CXXABI" in name or "@GCC_" in name]
