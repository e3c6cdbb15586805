"""Build of the native command module qor.cli.commands.connect."""

import glob
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join("src", "qor", "cli", "commands", "connect")

# QOR_SANITIZE=1: a build for the sanitizer runs, which load the sanitizer runtimes and the
# C++ runtime as shared libraries; the shipped module carries its C++ runtime inside.
SANITIZED = os.environ.get("QOR_SANITIZE") == "1"

link_args = [
    "-Wl,--version-script=" + os.path.join(HERE, SOURCE_DIR, "exports.map"),
    "-Wl,--as-needed",
    "-Wl,-z,relro,-z,now",
]
if not SANITIZED:
    # The module must need nothing but the C library and the loader at run time: the C++
    # and GCC support libraries go in statically and stay hidden.
    link_args = ["-static-libstdc++", "-static-libgcc", "-Wl,--exclude-libs,ALL"] + link_args

connect = Extension(
    "qor.cli.commands.connect",
    sources=sorted(glob.glob(os.path.join(SOURCE_DIR, "*.cpp"))),
    depends=sorted(glob.glob(os.path.join(SOURCE_DIR, "*.hpp"))),
    language="c++",
    extra_compile_args=[
        "-std=c++17",
        "-fvisibility=hidden",
        "-fvisibility-inlines-hidden",
        "-Wall",
        "-Wextra",
        "-Werror",
    ],
    extra_link_args=link_args,
)

class BuildExt(build_ext):
    """Links without -pthread: with a C library older than 2.34 (Debian bullseye's 2.31) it
    makes libpthread.so.0 a dependency, only for weak references of the static libstdc++."""

    def build_extensions(self):
        for name in ("linker_so", "linker_so_cxx"):
            command = getattr(self.compiler, name, None)
            if command:
                setattr(self.compiler, name, [arg for arg in command if arg != "-pthread"])
        super().build_extensions()


setup(ext_modules=[connect], cmdclass={"build_ext": BuildExt})
