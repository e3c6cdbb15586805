# Shared by tools/sanitize-test.sh, tools/valgrind-test.sh and tools/sanitize-debugpy.sh;
# source it, do not run it.

san_log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
san_fail() { local code=$1; shift; san_log "FAIL: $*"; exit "$code"; }

SAN_REPO=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --show-toplevel)
SAN_VENV_PY=$SAN_REPO/.venv/py3.9/bin/python

# shellcheck source=tree-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tree-lib.sh"

# Copies the work tree to $1, so that a special build never replaces the everyday module in src/.
san_copy_tree() { copy_work_tree "$SAN_REPO" "$1"; }

# The project's CPython 3.9 venv, made the everyday way when it is missing.
san_ensure_venv() {
    [ -x "$SAN_VENV_PY" ] || make -C "$SAN_REPO" venv >&2 || san_fail 10 "make venv failed"
}

# pytest's -q unless the caller chose a verbosity: a doubled -q would hide pytest's closing
# summary line on old pytest.
san_quiet() {
    local arg
    for arg in "$@"; do
        case "$arg" in -q* | -v* | --quiet | --verbose) return 0 ;; esac
    done
    echo -q
}

# True when an argument names tests by path (tests/x.py, tests/x.py::name, a folder).
san_names_tests() {
    local arg
    for arg in "$@"; do
        case "$arg" in -*) continue ;; esac
        [ -e "$SAN_REPO/${arg%%::*}" ] && return 0
    done
    return 1
}
