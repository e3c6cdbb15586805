#!/usr/bin/env bash
# Runs the test suite against the command module built with sanitizers, on the project's
# CPython 3.9 venv (.venv/py3.9, made if missing).
#
#   tools/sanitize-test.sh [PYTEST ARGS...]
#
# Two passes, each on its own copy of the work tree under $QOR_SANITIZE_DIR (default
# build/sanitize), so that src/ keeps its everyday build:
#   asan   AddressSanitizer with UndefinedBehaviorSanitizer in one build, the ASan runtime
#          preloaded into every interpreter;
#   ubsan  UndefinedBehaviorSanitizer alone. With ASan loaded, UBSan writes to standard error
#          only, which the suite captures for its subprocesses; alone it writes every report
#          to a file, so none is lost.
# The interpreter uses the C allocator (PYTHONMALLOC=malloc) so that every object's memory is
# checked. Each process, subprocesses of tests included, writes its reports to
# build/sanitize/PASS/reports; any report fails the run. Leak checking is off: the interpreter
# itself leaks at exit. The suite checks reference counts on its own.
# QOR_SANITIZE_PASSES="asan" (or "ubsan") runs one pass only.
#
# Exit: pytest's own code (0 passed; 1 tests failed; 2 interrupted; 3 internal error; 4 usage;
# 5 no tests ran, which counts as failure here), or 10 no venv, 11 the build failed, 12 the
# build is not instrumented or a runtime is missing, 20 a sanitizer reported an error, 124 a
# pass ran past $QOR_SANITIZE_TIMEOUT seconds (default 1200).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=sanitize-lib.sh
. "$HERE/sanitize-lib.sh"

OUT=$(realpath -m "${QOR_SANITIZE_DIR:-$SAN_REPO/build/sanitize}")
CXX=${CXX:-g++}
TIMEOUT=${QOR_SANITIZE_TIMEOUT:-1200}
PASSES=${QOR_SANITIZE_PASSES:-asan ubsan}
# A sanitized module needs the sanitizer runtimes by design, so the check that the shipped
# module needs only libc and the loader does not apply to it.
DESELECT=(--deselect tests/cli/commands/connect/test_binary.py::test_needs_only_the_c_library_and_the_loader)
# -O1 keeps reports exact; -fno-wrapv undoes the interpreter's -fwrapv so that signed
# overflow is reported; assertions of the module and of libstdc++'s containers stay on.
COMMON="-fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1 -g -fno-wrapv -UNDEBUG -D_GLIBCXX_ASSERTIONS"

san_ensure_venv

# run_pass NAME SANITIZERS PYTEST-ARGS...: builds with -fsanitize=SANITIZERS and runs the suite.
run_pass() {
    local name=$1 sanitizers=$2
    shift 2
    local tree=$OUT/$name/tree reports=$OUT/$name/reports flags started rc=0 built so imports preload=
    rm -rf -- "${OUT:?}/$name"
    san_copy_tree "$tree"
    mkdir -p "$reports"
    flags="-fsanitize=$sanitizers $COMMON"
    started=$SECONDS
    # Older setuptools append CFLAGS to the interpreter's flags, newer ones take CXXFLAGS for
    # C++ instead of them: both are set; either way they come before the module's own flags.
    (
        cd "$tree"
        CC=gcc CXX="$CXX" CFLAGS="$flags" CXXFLAGS="$flags" LDFLAGS="-fsanitize=$sanitizers" \
            QOR_SANITIZE=1 "$SAN_VENV_PY" setup.py -q build_ext --inplace
    ) || san_fail 11 "$name: the sanitized build failed"
    built=("$tree"/src/qor/cli/commands/connect.cpython-39-*.so)
    so=${built[0]}
    [ -f "$so" ] || san_fail 11 "$name: the build made no src/qor/cli/commands/connect.cpython-39-*.so"
    imports=$(nm -D --undefined-only "$so")
    case ",$sanitizers," in *,address,*)
        grep -q '__asan_report' <<<"$imports" || san_fail 12 "$name: $so is not built with AddressSanitizer"
        preload=$("$CXX" -print-file-name=libasan.so)
        [ -f "$preload" ] || san_fail 12 "no libasan.so for $CXX"
        ;;
    esac
    grep -q '__ubsan_handle' <<<"$imports" || san_fail 12 "$name: $so is not built with UndefinedBehaviorSanitizer"
    san_log "$name: built in $((SECONDS - started)) s"

    started=$SECONDS
    set +e
    (
        cd "$tree"
        export PYTHONMALLOC=malloc
        export PYTHONPATH=$tree/src${PYTHONPATH:+:$PYTHONPATH}
        [ -z "$preload" ] || export LD_PRELOAD=$preload${LD_PRELOAD:+ $LD_PRELOAD}
        export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
        export QOR_SANITIZE=1
        exec timeout --kill-after=30 "$TIMEOUT" "$SAN_VENV_PY" -m pytest $(san_quiet "$@") -p no:cacheprovider "${DESELECT[@]}" "$@"
    ) 2>&1 | tee "$OUT/$name/pytest.log"
    rc=${PIPESTATUS[0]}
    set -e
    san_log "$name: pytest exit $rc after $((SECONDS - started)) s"

    local found
    found=$(find "$reports" -type f -size +0 | sort)
    if [ -n "$found" ] || grep -q 'runtime error:\|ERROR: AddressSanitizer' "$OUT/$name/pytest.log"; then
        for report in $found; do
            printf '==== %s\n' "${report#"$OUT"/}" >&2
            head -n 80 "$report" >&2
        done
        san_fail 20 "$name: sanitizer reports (see $reports and $OUT/$name/pytest.log)"
    fi
    case "$rc" in
        0) san_log "$name: passed, no sanitizer reports" ;;
        5) san_fail 5 "$name: pytest ran no tests" ;;
        124 | 137) san_fail 124 "$name: time limit of $TIMEOUT s reached" ;;
        *) san_fail "$rc" "$name: pytest failed (exit $rc)" ;;
    esac
}

# With several passes, each runs in its own invocation, so that all of them run and report;
# the run's exit code is that of the first pass that failed.
read -r -a passes <<<"$PASSES"
if [ ${#passes[@]} -gt 1 ]; then
    first=0
    for pass in "${passes[@]}"; do
        rc=0
        QOR_SANITIZE_PASSES=$pass QOR_SANITIZE_DIR=$OUT "$BASH" "${BASH_SOURCE[0]}" "$@" || rc=$?
        [ "$first" != 0 ] || first=$rc
    done
    exit "$first"
fi

for pass in $PASSES; do
    case "$pass" in
        asan) run_pass asan address,undefined "$@" ;;
        ubsan) run_pass ubsan undefined "$@" ;;
        *) san_fail 4 "unknown pass $pass (asan, ubsan)" ;;
    esac
done
