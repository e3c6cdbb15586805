#!/usr/bin/env bash
# Runs the test suite on the field platform: Debian bullseye's Python 3.9 on 32-bit ARM
# hard-float, under qemu-user in the root made by tools/armhf-root.sh (made first if needed).
#
#   tools/armhf-test.sh [PYTEST ARGS...]      e.g. tools/armhf-test.sh tests/cli/commands -x
#
# A clean copy of the work tree (tracked and new files, nothing ignored) is laid out afresh in
# ROOT/work/qor, the module is built there with bullseye's compiler, checked to be an armhf
# hard-float object that needs only libc.so.6 and ld-linux-armhf.so.3, and the suite runs.
# Root: $QOR_ARMHF_ROOT, else /var/cache/qor/armhf-bullseye. Whole run limited to
# $QOR_ARMHF_TIMEOUT seconds (default 3600). Hostile-input scenarios per operation:
# $QOR_HOSTILE_EXAMPLES (default 500; 1500 on the host).
#
# Exit: pytest's own code (0 passed; 1 tests failed; 2 interrupted; 3 internal error; 4 usage;
# 5 no tests ran, which counts as failure here), or 10 the root could not be made, 11 the build
# failed, 12 the platform or the built module is not what the field runs, 13 the suite wrote
# outside its tree, 124 the time limit ran out. A failing suite's code wins over 12 and 13;
# every problem found is printed either way.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=armhf-lib.sh
. "$HERE/armhf-lib.sh"
# shellcheck source=tree-lib.sh
. "$HERE/tree-lib.sh"
# shellcheck source=binary-lib.sh
. "$HERE/binary-lib.sh"

REPO=$(git -C "$HERE" rev-parse --show-toplevel)
DIR=$(realpath -m "$ARMHF_DEFAULT_ROOT")
TIMEOUT=${QOR_ARMHF_TIMEOUT:-3600}
# Hostile-input scenarios per operation: fewer than on the host, where emulation costs most.
HOSTILE_EXAMPLES=${QOR_HOSTILE_EXAMPLES:-500}
WORK=$DIR/work/qor
MODULE_DIR=src/qor/cli/commands
MODULE_NAME=connect.cpython-39-arm-linux-gnueabihf.so

fail() { local code=$1; shift; armhf_log "FAIL: $*"; exit "$code"; }

mkdir -p "$(dirname "$DIR")"
exec 9>"$DIR.lock"
flock -w 3600 9 || fail 10 "another run holds $DIR.lock"
export QOR_ARMHF_LOCK_HELD=1
"$HERE/armhf-root.sh" "$DIR" || fail 10 "the armhf root could not be made"

cleanup() {
    armhf_kill_root_processes "$DIR"
    armhf_umount_all "$DIR" || armhf_log "warning: mounts left under $DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# A fresh copy each run: nothing built or cached by an earlier run is seen.
armhf_remove_tree "$DIR/work"
find "$DIR/tmp" -xdev -mindepth 1 -delete
copy_work_tree "$REPO" "$WORK"

armhf_mount "$DIR"
in_root() {
    local left=$((TIMEOUT - SECONDS))
    [ "$left" -gt 0 ] || fail 124 "time limit of $TIMEOUT s reached"
    # In the background and waited for, so that a signal to this script runs its trap at once
    # (the trap ends what runs in the root); timeout keeps a process group of its own.
    timeout --kill-after=30 "$left" env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
        QOR_HOSTILE_EXAMPLES="$HOSTILE_EXAMPLES" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot "$DIR" /bin/sh -c 'cd /work/qor && exec "$@"' sh "$@" &
    wait $!
}

machine=$(in_root uname -m)
[ "$machine" = armv7l ] || fail 12 "uname -m in the root says $machine, not armv7l"
armhf_log "platform: $(in_root python3 -c 'import platform, sys; print(platform.machine(), sys.version.split()[0], sys.implementation.cache_tag)')"

started=$SECONDS
rc=0
in_root make build PYTHON=python3 || rc=$?
[ "$rc" = 124 ] && fail 124 "time limit reached while building"
[ "$rc" = 0 ] || fail 11 "make build PYTHON=python3 failed in the root (exit $rc)"
armhf_log "built in $((SECONDS - started)) s"

# What the field interpreter loads: an EABI5 hard-float ARM object naming only libc and the
# loader, exporting only its entry function. A mismatch is reported, and the suite still runs.
so=$WORK/$MODULE_DIR/$MODULE_NAME
[ -f "$so" ] || fail 12 "the build made no $MODULE_DIR/$MODULE_NAME ($(cd "$WORK/$MODULE_DIR" && ls ./*.so 2>/dev/null | tr '\n' ' '))"
problems=()
problem() { armhf_log "FAIL: $*"; problems+=("$*"); }
header=$(readelf -h "$so")
grep -q 'Class:[[:space:]]*ELF32' <<<"$header" || problem "$MODULE_NAME is not ELF32"
grep -q 'Machine:[[:space:]]*ARM$' <<<"$header" || problem "$MODULE_NAME is not for ARM"
grep -q 'Flags:.*Version5 EABI.*hard-float ABI' <<<"$header" ||
    problem "$MODULE_NAME is not EABI5 hard-float: $(grep Flags: <<<"$header")"
attributes=$(readelf -A "$so")
grep -q 'Tag_ABI_VFP_args: VFP registers' <<<"$attributes" ||
    problem "$MODULE_NAME does not pass floating-point arguments in VFP registers"
while IFS= read -r found; do
    [ -z "$found" ] || problem "$found"
done <<<"$(module_binary_problems "$so" ld-linux-armhf.so.3)"
[ ${#problems[@]} -gt 0 ] ||
    armhf_log "module: ELF32 ARM EABI5 hard-float (VFP args), $(module_binary_summary "$so")"

# Anything the suite writes outside its tree and /tmp shows up as newer than this stamp.
stamp=$DIR/tmp/.qor-armhf-stamp
touch "$stamp"
started=$SECONDS
rc=0
in_root python3 -m pytest $(armhf_quiet "$@") -p no:cacheprovider "$@" || rc=$?
armhf_log "pytest exit $rc after $((SECONDS - started)) s"
written=$(find "$DIR" -xdev -newer "$stamp" ! -path "$DIR/work" ! -path "$DIR/work/*" \
    ! -path "$DIR/tmp" ! -path "$DIR/tmp/*" -print 2>/dev/null | sed "s|^$DIR||" | head -n 20)
[ -z "$written" ] || problem "the suite wrote outside its tree: $(tr '\n' ' ' <<<"$written")"
for p in "${problems[@]}"; do armhf_log "problem: $p"; done
case "$rc" in
    0) ;;
    5) fail 5 "pytest ran no tests" ;;
    124 | 137) fail 124 "time limit of $TIMEOUT s reached while testing" ;;
    *) fail "$rc" "pytest failed (exit $rc)" ;;
esac
[ -z "$written" ] || exit 13
[ ${#problems[@]} = 0 ] || exit 12
armhf_log "passed"
