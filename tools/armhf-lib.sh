# Shared by tools/armhf-root.sh and tools/armhf-test.sh; source it, do not run it.
#
# The armhf root is a Debian bullseye tree run through qemu-user via binfmt_misc. The
# helpers here keep the host side in order (emulator registered) and the root's mounts
# balanced: every mount made under the root is undone by armhf_umount_all, and a root is
# only ever deleted once nothing is mounted inside it.

ARMHF_SUITE=bullseye
ARMHF_MIRROR=${QOR_ARMHF_MIRROR:-http://deb.debian.org/debian}
ARMHF_DEFAULT_ROOT=${QOR_ARMHF_ROOT:-/var/cache/qor/armhf-bullseye}
# Written last by armhf-root.sh; its content names the recipe, so a changed recipe is noticed.
ARMHF_MARKER=.qor-armhf-root-complete
# Written once debootstrap has finished; without it the tree is thrown away and made again.
ARMHF_BASE_MARKER=.qor-armhf-base-complete

armhf_log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
armhf_die() { armhf_log "error: $*"; exit 1; }

# The environment every command in the root gets: nothing of the caller's leaks in.
armhf_chroot() {
    local root=$1
    shift
    env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot "$root" "$@"
}

# Mount points at or under $1, deepest first.
armhf_mounts_under() {
    local root
    root=$(realpath -m "$1")
    # Field 5 of mountinfo is the mount point, with blanks escaped as \040.
    awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo |
        awk '{ print length($0) "\t" $0 }' | sort -rn -k1,1 | cut -f2-
}

armhf_umount_all() {
    local root=$1 target pass
    for pass in 1 2 3; do
        while IFS= read -r target; do
            [ -n "$target" ] || continue
            target=$(printf '%b' "${target//\\040/ }")
            umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
        done < <(armhf_mounts_under "$root")
        [ -z "$(armhf_mounts_under "$root")" ] && return 0
        sleep 1
    done
    armhf_log "still mounted under $root:"
    armhf_mounts_under "$root" >&2
    return 1
}

# What tests need of a running system: /proc, a private pty instance and /dev/shm.
armhf_mount() {
    local root=$1
    mkdir -p "$root/proc" "$root/dev/pts" "$root/dev/shm"
    mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
    mountpoint -q "$root/dev/pts" ||
        mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
    mountpoint -q "$root/dev/shm" || mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
}

# Deletes a tree only when nothing is mounted in it, and never crosses into another file system.
armhf_remove_tree() {
    local dir=$1
    [ -e "$dir" ] || return 0
    armhf_umount_all "$dir" || armhf_die "refusing to delete $dir: mounts remain inside it"
    rm -rf --one-file-system -- "$dir"
}

# The emulator must be registered for ARM binaries before anything in the root runs; the
# registration does not survive a reboot, so this runs every time.
armhf_host_setup() {
    local need=()
    command -v qemu-arm-static >/dev/null || need+=(qemu-user-static)
    command -v update-binfmts >/dev/null || need+=(binfmt-support)
    command -v debootstrap >/dev/null || need+=(debootstrap)
    if [ ${#need[@]} -gt 0 ]; then
        armhf_log "installing ${need[*]}"
        apt-get update -q >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
    fi
    mountpoint -q /proc/sys/fs/binfmt_misc ||
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    [ -e /proc/sys/fs/binfmt_misc/qemu-arm ] || update-binfmts --import qemu-arm >/dev/null 2>&1 || true
    update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
    grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null ||
        armhf_die "qemu-arm is not registered with binfmt_misc"
}

# Without the F flag the kernel opens the emulator by its path inside the root.
armhf_root_interpreter() {
    local root=$1 interp
    grep -q '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-arm && return 0
    interp=$(awk '$1 == "interpreter" { print $2 }' /proc/sys/fs/binfmt_misc/qemu-arm)
    [ -n "$interp" ] || return 0
    mkdir -p "$root$(dirname "$interp")"
    cp -L "$interp" "$root$interp"
}

# Ends what is still running inside the root (only this run uses it: the lock is held), so
# that its mounts can go.
armhf_kill_root_processes() {
    local root p pid
    root=$(realpath -m "$1")
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || continue
        pid=${p#/proc/}
        kill -KILL "$pid" 2>/dev/null || true
    done
}

# pytest's -q unless the caller chose a verbosity: a doubled -q hides pytest 6's closing
# summary line.
armhf_quiet() {
    local arg
    for arg in "$@"; do
        case "$arg" in -q* | -v* | --quiet | --verbose) return 0 ;; esac
    done
    echo -q
}
