"""Test-wide set-up: the package is imported from src/, where `make build` puts the module."""

import os
import sys

TESTS = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(TESTS), "src")

for path in (SRC, TESTS):
    if path not in sys.path:
        sys.path.insert(0, path)
