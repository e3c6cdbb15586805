# Everyday targets. `make demo` runs the command against local emulators; `make test`
# runs the test suite on CPython 3.9. Slow platform and sanitizer runs live in .ci/run.

SHELL := /bin/bash

# A working CPython 3.9: on PATH (pyenv shims that do not run are skipped), else the newest
# 3.9 under pyenv.
PYTHON ?= $(shell for p in $$(command -v python3.9) $$(ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.9.*/bin/python3.9 2>/dev/null | sort -rV); do "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 9)' >/dev/null 2>&1 && { echo "$$p"; break; }; done)
VENV ?= .venv/py3.9
VPY := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: build venv test demo bench clean lint armhf wheels

build:
	@test -n "$(PYTHON)" || { echo "no CPython 3.9 found; pass PYTHON=/path/to/python3.9" >&2; exit 1; }
	$(PYTHON) setup.py -q build_ext --inplace

$(VPY): requirements-test.txt
	@test -n "$(PYTHON)" || { echo "no CPython 3.9 found; pass PYTHON=/path/to/python3.9" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip setuptools wheel
	$(VPY) -m pip install -q -r requirements-test.txt
	@touch $(VPY)

venv: $(VPY)

test: $(VPY)
	$(MAKE) build PYTHON=$(abspath $(VPY))
	$(VPY) -m pytest $(PYTEST_ARGS)

demo: $(VPY)
	$(MAKE) build PYTHON=$(abspath $(VPY))
	$(VPY) tools/demo.py

# Measurements of the command (needs valgrind); writes build/bench/results.json.
bench: $(VPY)
	$(MAKE) build PYTHON=$(abspath $(VPY))
	$(VPY) bench/run.py

clean:
	rm -rf build src/qor/cli/commands/connect*.so
	find src tests -name __pycache__ -type d -prune -exec rm -rf {} +

# Static checks of the module's sources (clang-tidy and cppcheck from Debian).
lint: $(VPY)
	@inc=$$($(VPY) -c "import sysconfig; print(sysconfig.get_paths()['include'])"); \
	clang-tidy --quiet src/qor/cli/commands/connect/*.cpp \
	  -checks='-*,bugprone-*,clang-analyzer-*,performance-*,cppcoreguidelines-init-variables,cppcoreguidelines-slicing,modernize-use-nullptr,readability-misleading-indentation,-bugprone-easily-swappable-parameters,-bugprone-reserved-identifier' \
	  -warnings-as-errors='*' -- -std=c++17 -I$$inc && \
	cppcheck --error-exitcode=1 --enable=warning,performance,portability --std=c++17 --quiet \
	  --suppress=missingIncludeSystem --suppress=toomanyconfigs -I$$inc src/qor/cli/commands/connect/

# The suite on the field platform: Debian bullseye's Python 3.9 on armhf under qemu (as root;
# makes the bullseye root on first use, about 10 minutes, kept in /var/cache/qor).
armhf:
	tools/armhf-test.sh $(PYTEST_ARGS)

# A wheel per CPython 3.9 to 3.13 from pyenv: auditwheel, the binary checks, a fresh venv and
# a run of the installed `qor` against the emulators.
wheels:
	tools/wheel-test.sh
