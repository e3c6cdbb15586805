#!/usr/bin/env bash
# Runs the command module's tests on a debug build of CPython (Debian's python3.11-dbg, with
# the interpreter's internal assertions on and sys.gettotalrefcount), which catches reference
# count and API-contract mistakes that a release interpreter lets pass.
#
#   tools/sanitize-debugpy.sh [PYTEST ARGS...]   tests: tests/cli/commands unless named
#
# Needs Debian bookworm's packages (python3.11-dbg and the test dependencies as Debian
# packages; installed when missing, as root). The work tree is copied to $QOR_DEBUGPY_DIR
# (default build/debugpy) and the module built there, so src/ keeps its everyday build.
#
# Exit: pytest's own code (0 passed; 1 tests failed; 2 interrupted; 3 internal error; 4 usage;
# 5 no tests ran, which counts as failure here), or 10 no debug interpreter, 11 the build
# failed, 124 the run went past $QOR_DEBUGPY_TIMEOUT seconds (default 900).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sanitize-lib.sh
. "$HERE/sanitize-lib.sh"

OUT=$(realpath -m "${QOR_DEBUGPY_DIR:-$SAN_REPO/build/debugpy}")
TREE=$OUT/tree
PY=${QOR_DEBUGPY:-python3.11-dbg}
TIMEOUT=${QOR_DEBUGPY_TIMEOUT:-900}
PACKAGES=(python3.11-dbg python3-setuptools python3-pytest python3-requests python3-jwt
          python3-cryptography python3-tomli python3-trustme python3-hypothesis)
san_names_tests "$@" || set -- "$@" tests/cli/commands

if ! command -v "$PY" >/dev/null ||
    ! "$PY" -c 'import setuptools, pytest, requests, jwt, cryptography, hypothesis' 2>/dev/null; then
    [ "$(id -u)" = 0 ] || san_fail 10 "$PY or its test dependencies are missing"
    san_log "installing ${PACKAGES[*]}"
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${PACKAGES[@]}"; } >/dev/null ||
        san_fail 10 "could not install ${PACKAGES[*]}"
fi
"$PY" -c 'import sys; sys.gettotalrefcount' 2>/dev/null || san_fail 10 "$PY is not a debug build"

rm -rf -- "$OUT"
san_copy_tree "$TREE"
started=$SECONDS
(cd "$TREE" && "$PY" setup.py -q build_ext --inplace) || san_fail 11 "the build for $PY failed"
san_log "built for $("$PY" -c 'import sys; print(sys.version.split()[0], sys.abiflags)') in $((SECONDS - started)) s"

started=$SECONDS
rc=0
(
    cd "$TREE"
    export PYTHONPATH=$TREE/src${PYTHONPATH:+:$PYTHONPATH}
    # Turns on the debug allocator's checks as well, and faults at exit are reported.
    export PYTHONMALLOC=debug PYTHONDEVMODE=1
    exec timeout --kill-after=30 "$TIMEOUT" "$PY" -m pytest $(san_quiet "$@") -p no:cacheprovider "$@"
) || rc=$?
san_log "pytest on $PY exit $rc after $((SECONDS - started)) s"
case "$rc" in
    0) san_log "passed" ;;
    5) san_fail 5 "pytest ran no tests" ;;
    124 | 137) san_fail 124 "time limit of $TIMEOUT s reached" ;;
    *) san_fail "$rc" "pytest failed (exit $rc)" ;;
esac
