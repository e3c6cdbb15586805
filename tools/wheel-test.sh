#!/usr/bin/env bash
# Builds the wheel of each CPython 3.9 to 3.13 found under pyenv with `pip wheel .` and proves
# it: `auditwheel show` must find it consistent with a manylinux policy, the module inside must
# name only the C library and the loader and export only its entry function, and the wheel,
# installed into a fresh virtual environment with its dependencies from the package index,
# must run the `qor` it installs against the local emulators (tools/demo.py --installed).
#
#   tools/wheel-test.sh [3.X ...]      default: every minor version from 3.9 to 3.13 found
#
# Work happens in $QOR_WHEEL_DIR (default build/wheels): a clean copy of the work tree, the
# wheels, auditwheel's own venv and one venv per interpreter. Exit 0 when every wheel passed,
# 1 when one failed, 10 when no interpreter was found.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tree-lib.sh
. "$HERE/tree-lib.sh"
# shellcheck source=binary-lib.sh
. "$HERE/binary-lib.sh"

REPO=$(git -C "$HERE" rev-parse --show-toplevel)
OUT=$(realpath -m "${QOR_WHEEL_DIR:-$REPO/build/wheels}")
export PIP_DISABLE_PIP_VERSION_CHECK=1

log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }

interpreter() {  # newest pyenv CPython of a minor version
    ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -V | tail -1
}

[ $# -gt 0 ] || set -- 3.9 3.10 3.11 3.12 3.13
rm -rf -- "$OUT"
mkdir -p "$OUT/dist"
copy_work_tree "$REPO" "$OUT/tree"

# auditwheel reads ELF files only; one venv of any of the interpreters serves all wheels.
tools_python=
for version in "$@"; do tools_python=$(interpreter "$version") && [ -n "$tools_python" ] && break; done
[ -n "$tools_python" ] || { log "no CPython of $* under pyenv"; exit 10; }
"$tools_python" -m venv "$OUT/auditwheel" &&
    "$OUT/auditwheel/bin/python" -m pip install -q auditwheel ||
    { log "could not install auditwheel"; exit 1; }

failed=()
prove() {  # prove VERSION PYTHON
    local version=$1 python=$2 wheel so venv policy problems
    log "--- CPython $version ($python)"
    "$python" -m pip wheel -q --no-deps -w "$OUT/dist/$version" "$OUT/tree" || { log "pip wheel failed"; return 1; }
    wheel=$(ls "$OUT/dist/$version"/qor-*.whl 2>/dev/null | head -1)
    [ -n "$wheel" ] || { log "pip wheel made no wheel"; return 1; }
    log "wheel: ${wheel##*/}"

    local shown
    shown=$("$OUT/auditwheel/bin/auditwheel" show "$wheel" 2>&1) || { printf '%s\n' "$shown" >&2; return 1; }
    printf '%s\n' "$shown" | sed 's/^/    /' >&2
    policy=$(tr '\n' ' ' <<<"$shown" | grep -o 'platform tag: *"manylinux[^"]*"' | head -1 | grep -o 'manylinux[^"]*')
    [ -n "$policy" ] || { log "auditwheel finds the wheel consistent with no manylinux policy"; return 1; }
    log "auditwheel: consistent with $policy"

    mkdir -p "$OUT/unpacked/$version"
    "$python" -m zipfile -e "$wheel" "$OUT/unpacked/$version" || return 1
    so=$(ls "$OUT/unpacked/$version"/qor/cli/commands/connect.*.so 2>/dev/null | head -1)
    [ -n "$so" ] || { log "the wheel holds no qor/cli/commands/connect.*.so"; return 1; }
    problems=$(module_binary_problems "$so" ld-linux-x86-64.so.2)
    [ -z "$problems" ] || { printf '%s\n' "$problems" >&2; return 1; }
    log "module ${so##*/}: $(module_binary_summary "$so")"

    venv=$OUT/venv/$version
    "$python" -m venv "$venv" && "$venv/bin/python" -m pip install -q "$wheel" ||
        { log "the wheel does not install into a fresh venv"; return 1; }
    # The demo runs the installed `qor` from a private directory, so nothing of the work tree
    # but the emulators is imported.
    (cd / && "$venv/bin/python" "$OUT/tree/tools/demo.py" --installed) >"$OUT/smoke-$version.log" 2>&1 ||
        { sed 's/^/    /' "$OUT/smoke-$version.log" >&2; log "the smoke run of the installed qor failed"; return 1; }
    grep -E '^  qor ' "$OUT/smoke-$version.log" | sed 's/^/    /' >&2
    log "CPython $version: passed"
}

found=0
for version in "$@"; do
    python=$(interpreter "$version")
    if [ -z "$python" ]; then
        log "CPython $version is not installed here; skipped"
        continue
    fi
    found=1
    prove "$version" "$python" || failed+=("$version")
done
[ "$found" = 1 ] || { log "no CPython of $* under pyenv"; exit 10; }
if [ ${#failed[@]} -gt 0 ]; then
    log "failed: ${failed[*]}"
    exit 1
fi
log "every wheel passed"
