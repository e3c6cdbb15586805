#!/usr/bin/env bash
# Runs the command module's tests under valgrind's memcheck on the project's CPython 3.9 venv
# (.venv/py3.9, made if missing), with the interpreter on the C allocator so that memcheck
# sees every object.
#
#   tools/valgrind-test.sh [PYTEST ARGS...]      tests: tests/cli/commands unless named
#
# The work tree is copied to $QOR_VALGRIND_DIR (default build/valgrind) and the module built
# there as it ships, so src/ keeps its everyday build. Fresh interpreters that tests start are
# checked too; compilers and binary tools they run are not. Every process writes its own log
# to build/valgrind/logs; an invalid read or write, a use of uninitialised memory or a bad free
# in any of them fails the run. Leaks are not checked: the interpreter itself leaks at exit.
#
# Exit: pytest's own code (0 passed; 1 tests failed; 2 interrupted; 3 internal error; 4 usage;
# 5 no tests ran, which counts as failure here), or 10 no venv or no valgrind, 11 the build
# failed, 20 memcheck reported an error, 124 the run went past $QOR_VALGRIND_TIMEOUT seconds
# (default 900).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sanitize-lib.sh
. "$HERE/sanitize-lib.sh"

OUT=$(realpath -m "${QOR_VALGRIND_DIR:-$SAN_REPO/build/valgrind}")
TREE=$OUT/tree
LOGS=$OUT/logs
TIMEOUT=${QOR_VALGRIND_TIMEOUT:-900}
san_names_tests "$@" || set -- "$@" tests/cli/commands

if ! command -v valgrind >/dev/null; then
    [ "$(id -u)" = 0 ] || san_fail 10 "valgrind is not installed"
    san_log "installing valgrind"
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q valgrind; } >/dev/null ||
        san_fail 10 "could not install valgrind"
fi
san_ensure_venv
rm -rf -- "$OUT"
san_copy_tree "$TREE"
mkdir -p "$LOGS"

started=$SECONDS
make -C "$TREE" build PYTHON="$SAN_VENV_PY" >&2 || san_fail 11 "make build failed"
san_log "built in $((SECONDS - started)) s"

started=$SECONDS
rc=0
(
    cd "$TREE"
    export PYTHONMALLOC=malloc
    export PYTHONPATH=$TREE/src${PYTHONPATH:+:$PYTHONPATH}
    exec timeout --kill-after=30 "$TIMEOUT" valgrind --tool=memcheck --error-exitcode=99 \
        --leak-check=no --num-callers=40 \
        --trace-children=yes \
        --trace-children-skip='*gcc*,*g++*,*c++*,*cc1*,*collect2,*/ld,*/ld.*,*/as,*readelf,*/nm,*/objdump,*/make,*/git' \
        --log-file="$LOGS/memcheck.%p.log" \
        "$SAN_VENV_PY" -m pytest $(san_quiet "$@") -p no:cacheprovider "$@"
) || rc=$?
san_log "pytest under valgrind exit $rc after $((SECONDS - started)) s ($(find "$LOGS" -type f | wc -l) processes checked)"

# A log without a summary is a process that went on as an unchecked program (exec) or was
# ended: only the errors it reported count.
failing=$(grep -l -E 'ERROR SUMMARY: [1-9]|== (Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap)' \
    "$LOGS"/memcheck.*.log 2>/dev/null | sort || true)
if [ -n "$failing" ]; then
    for log in $failing; do
        printf '==== %s\n' "${log#"$OUT"/}" >&2
        sed -n '/^==[0-9]*== \(Invalid\|Conditional\|Use of\|Syscall\|Mismatched\|Source and\|Argument\)/,/^==[0-9]*== $/p' "$log" |
            head -n 120 >&2
        grep 'ERROR SUMMARY' "$log" >&2 || printf '(no summary: the process was cut short)\n' >&2
    done
    san_fail 20 "memcheck errors in $(wc -l <<<"$failing") process(es) (logs in $LOGS)"
fi
case "$rc" in
    0) san_log "passed, no memcheck errors" ;;
    5) san_fail 5 "pytest ran no tests" ;;
    99) san_fail 20 "memcheck reported an error (logs in $LOGS)" ;;
    124 | 137) san_fail 124 "time limit of $TIMEOUT s reached" ;;
    *) san_fail "$rc" "pytest failed (exit $rc)" ;;
esac
