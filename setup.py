"""Build of the native command module qor.cli.commands.connect."""

import glob
import os

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join("src", "qor", "cli", "commands", "connect")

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
    extra_link_args=[
        # The module must need nothing but the C library and the loader at run time:
        # the C++ and GCC support libraries go in statically and stay hidden.
        "-static-libstdc++",
        "-static-libgcc",
        "-Wl,--exclude-libs,ALL",
        "-Wl,--version-script=" + os.path.join(HERE, SOURCE_DIR, "exports.map"),
        "-Wl,--as-needed",
        "-Wl,-z,relro,-z,now",
    ],
)

setup(ext_modules=[connect])
