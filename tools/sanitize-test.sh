#!/usr/bin/env bash
# Runs the test suite against the command module built with AddressSanitizer and
# UndefinedBehaviorSanitizer, on the project's CPython 3.9 venv (.venv/py3.9, made if missing).
#
#   tools/sanitize-test.sh [PYTEST ARGS...]
#
# The work tree is copied to $QOR_SANITIZE_DIR (default build/sanitize) and the module built
# in place there, so src/ keeps its everyday build. The interpreter uses the C allocator
# (PYTHONMALLOC=malloc) so that every object's memory is checked, and the ASan runtime is
# preloaded. Reports from every process, subprocesses of tests included, are written to
# build/sanitize/reports; any report fails the run. Leak checking is off: the interpreter
# itself leaks at exit. The suite checks reference counts on its own.
#
# Exit: pytest's own code (0 passed; 1 tests failed; 2 interrupted; 3 internal error; 4 usage;
# 5 no tests ran, which counts as failure here), or 10 no venv, 11 the build failed, 12 the
# build is not instrumented or a runtime is missing, 20 a sanitizer reported an error.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sanitize-lib.sh
. "$HERE/sanitize-lib.sh"

OUT=$(realpath -m "${QOR_SANITIZE_DIR:-$SAN_REPO/build/sanitize}")
TREE=$OUT/tree
REPORTS=$OUT/reports
CXX=${CXX:-g++}

san_ensure_venv
rm -rf -- "$OUT"
san_copy_tree "$TREE"
mkdir -p "$REPORTS"

# -O1 keeps reports exact; -fno-wrapv undoes the interpreter's -fwrapv so that signed
# overflow is reported; assertions of the module and of libstdc++'s containers stay on.
SANITIZE="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
FLAGS="$SANITIZE -O1 -g -fno-wrapv -UNDEBUG -D_GLIBCXX_ASSERTIONS"
started=$SECONDS
# Older setuptools append CFLAGS to the interpreter's flags, newer ones use CXXFLAGS for C++
# instead of them: both are set, and flags given here come after the interpreter's either way.
(
    cd "$TREE"
    CC=gcc CXX="$CXX" CFLAGS="$FLAGS" CXXFLAGS="$FLAGS" LDFLAGS="-fsanitize=address,undefined" \
        QOR_SANITIZE=1 "$SAN_VENV_PY" setup.py -q build_ext --inplace
) || san_fail 11 "the sanitized build failed"
so=$(ls "$TREE"/src/qor/cli/commands/connect.cpython-39-*.so 2>/dev/null | head -n 1)
[ -n "$so" ] || san_fail 11 "the build made no src/qor/cli/commands/connect.cpython-39-*.so"
nm -D "$so" | grep -q '__asan_report' || san_fail 12 "$so is not built with AddressSanitizer"
nm -D "$so" | grep -q '__ubsan_handle' || san_fail 12 "$so is not built with UndefinedBehaviorSanitizer"
san_log "sanitized build in $((SECONDS - started)) s: ${so#"$OUT"/}"

asan_lib=$("$CXX" -print-file-name=libasan.so)
ubsan_lib=$("$CXX" -print-file-name=libubsan.so)
[ -f "$asan_lib" ] && [ -f "$ubsan_lib" ] || san_fail 12 "no libasan.so / libubsan.so for $CXX"

started=$SECONDS
rc=0
(
    cd "$TREE"
    export PYTHONMALLOC=malloc
    export PYTHONPATH=$TREE/src${PYTHONPATH:+:$PYTHONPATH}
    export LD_PRELOAD="$asan_lib $ubsan_lib"
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$REPORTS/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan"
    exec "$SAN_VENV_PY" -m pytest -q -p no:cacheprovider "$@"
) || rc=$?
san_log "pytest exit $rc after $((SECONDS - started)) s"

reports=$(find "$REPORTS" -type f -size +0 | sort)
if [ -n "$reports" ]; then
    for report in $reports; do
        printf '==== %s\n' "${report#"$OUT"/}" >&2
        head -n 80 "$report" >&2
    done
    san_fail 20 "sanitizer reports: $(wc -l <<<"$reports") (in $REPORTS)"
fi
case "$rc" in
    0) san_log "passed, no sanitizer reports" ;;
    5) san_fail 5 "pytest ran no tests" ;;
    *) san_fail "$rc" "pytest failed (exit $rc)" ;;
esac
