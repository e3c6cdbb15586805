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
# to build/valgrind/logs; an invalid read or write, a use of uninitialised memory, a bad free
# or a block definitely lost at exit in any of them fails the run. tools/valgrind-python.supp
# holds the interpreter's and the C library's own reports; a definite leak whose allocation
# passed through the module is named as such. (Objects the collector tracks stay reachable
# through its lists even when leaked: those show in sys.getallocatedblocks and the debug
# build's reference total instead, see tests/cli/commands/connect/test_totals.py.)
#
# Exit: pytest's own code (0 passed; 1 tests failed; 2 interrupted; 3 internal error; 4 usage;
# 5 no tests ran, which counts as failure here), or 10 no venv or no valgrind, 11 the build
# failed, 20 memcheck reported an error or a definite leak, 21 a definite leak from the
# module, 124 the run went past $QOR_VALGRIND_TIMEOUT seconds (default 900).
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
    # The hostile-input scenarios are the same code paths many times over: a few per
    # operation are enough for memcheck, and the full count would take most of an hour.
    export QOR_HOSTILE_EXAMPLES=${QOR_HOSTILE_EXAMPLES:-40}
    export PYTHONPATH=$TREE/src${PYTHONPATH:+:$PYTHONPATH}
    exec timeout --kill-after=30 "$TIMEOUT" valgrind --tool=memcheck --error-exitcode=99 \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --suppressions="$HERE/valgrind-python.supp" --num-callers=40 \
        --trace-children=yes \
        --trace-children-skip='*gcc*,*g++*,*c++*,*cc1*,*collect2,*/ld,*/ld.*,*/as,*readelf,*/nm,*/objdump,*/make,*/git' \
        --log-file="$LOGS/memcheck.%p.log" \
        "$SAN_VENV_PY" -m pytest $(san_quiet "$@") -p no:cacheprovider "$@"
) || rc=$?
san_log "pytest under valgrind exit $rc after $((SECONDS - started)) s ($(find "$LOGS" -type f | wc -l) processes checked)"

# A log without a summary is a process that went on as an unchecked program (exec) or was
# ended: only the errors it reported count.
failing=$(grep -l -E 'ERROR SUMMARY: [1-9]|== (Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|Source and destination overlap)|are definitely lost' \
    "$LOGS"/memcheck.*.log 2>/dev/null | sort || true)
# A frame of the module: its file when it has no symbols, else its namespace or sources.
MODULE_FRAME='connect\.cpython-[^ ]*\.so|qor::|\((checks|command|function|module|runtime)\.cpp:|\([a-z_]+\.hpp:'
module_leaks=0
if [ -n "$failing" ]; then
    for log in $failing; do
        printf '==== %s\n' "${log#"$OUT"/}" >&2
        sed -n '/^==[0-9]*== \(Invalid\|Conditional\|Use of\|Syscall\|Mismatched\|Source and\|Argument\|[0-9,]* bytes in [0-9,]* blocks are definitely\)/,/^==[0-9]*== $/p' "$log" |
            head -n 120 >&2 || true  # head leaves early: sed's SIGPIPE is no failure
        found=$(awk -v frame="$MODULE_FRAME" '
            /are definitely lost in loss record/ { record = 1; hit = 0; next }
            record && /^==[0-9]+== $/ { if (hit) n++; record = 0; next }
            record && $0 ~ frame { hit = 1 }
            END { print n + 0 }' "$log")
        [ "$found" = 0 ] || printf '(%s definite leak(s) allocated through the command module)\n' "$found" >&2
        module_leaks=$((module_leaks + found))
        grep 'ERROR SUMMARY' "$log" >&2 || printf '(no summary: the process was cut short)\n' >&2
    done
    [ "$module_leaks" = 0 ] || san_fail 21 "$module_leaks definite leak(s) from the command module (logs in $LOGS)"
    san_fail 20 "memcheck errors in $(wc -l <<<"$failing") process(es) (logs in $LOGS)"
fi
case "$rc" in
    0) san_log "passed, no memcheck errors" ;;
    5) san_fail 5 "pytest ran no tests" ;;
    99) san_fail 20 "memcheck reported an error (logs in $LOGS)" ;;
    124 | 137) san_fail 124 "time limit of $TIMEOUT s reached" ;;
    *) san_fail "$rc" "pytest failed (exit $rc)" ;;
esac
