#!/usr/bin/env bash
# Prepares the field platform, Debian bullseye on 32-bit ARM hard-float, as a root tree run
# through qemu-user: tools/armhf-root.sh [DIR]. Idempotent: a finished root is reused as it is
# (a second run takes seconds), a root whose setup was cut short is finished or made again.
#
# DIR defaults to $QOR_ARMHF_ROOT, else /var/cache/qor/armhf-bullseye: outside the work tree
# so that CI runs on one machine share it. Needs root. Exit 0 when the root is ready, 1 if not.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=armhf-lib.sh
. "$HERE/armhf-lib.sh"

PACKAGES=(python3-dev python3-setuptools python3-pytest python3-requests python3-jwt
          python3-cryptography g++ make)
# Installed when the suite has them; the tests that need them skip otherwise.
OPTIONAL_PACKAGES=(python3-trustme python3-hypothesis)
# Bump when the steps below change in a way an existing root does not have yet.
RECIPE="qor armhf root 2: $ARMHF_SUITE minbase python3; ${PACKAGES[*]}; optional ${OPTIONAL_PACKAGES[*]}; tomli"

DIR=$(realpath -m "${1:-$ARMHF_DEFAULT_ROOT}")
case "$DIR" in
    / | /bin | /boot | /dev | /etc | /home | /lib* | /proc | /root | /run | /sbin | /sys | /tmp | /usr | /var)
        armhf_die "refusing to use $DIR as the armhf root" ;;
esac
[ "$(id -u)" = 0 ] || armhf_die "needs root (debootstrap, chroot, mount)"
mkdir -p "$(dirname "$DIR")"

# One setup or test run at a time per root; armhf-test.sh holds the lock already.
if [ -z "${QOR_ARMHF_LOCK_HELD:-}" ]; then
    exec 9>"$DIR.lock"
    flock -w 3600 9 || armhf_die "another run holds $DIR.lock"
fi

armhf_host_setup

if [ -f "$DIR/$ARMHF_MARKER" ] && [ "$(cat "$DIR/$ARMHF_MARKER")" = "$RECIPE" ]; then
    armhf_root_interpreter "$DIR"
    armhf_chroot "$DIR" /bin/true ||
        armhf_die "the root at $DIR is complete but ARM programs do not run: check qemu-arm in binfmt_misc"
    armhf_log "root ready: $DIR"
    exit 0
fi

trap 'armhf_umount_all "$DIR" || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
started=$SECONDS
rm -f "$DIR/$ARMHF_MARKER"

# debootstrap removes its own work directory, $DIR/debootstrap, when it succeeds.
if [ ! -f "$DIR/$ARMHF_BASE_MARKER" ] || [ -d "$DIR/debootstrap" ]; then
    [ -e "$DIR" ] && armhf_log "discarding the unfinished root at $DIR"
    armhf_remove_tree "$DIR"
    armhf_log "debootstrap $ARMHF_SUITE armhf into $DIR (about 10 minutes; log: $DIR.debootstrap.log)"
    if ! debootstrap --arch=armhf --variant=minbase --include=python3 \
            "$ARMHF_SUITE" "$DIR" "$ARMHF_MIRROR" >"$DIR.debootstrap.log" 2>&1; then
        tail -n 40 "$DIR.debootstrap.log" >&2
        armhf_umount_all "$DIR" || true
        armhf_die "debootstrap failed (log: $DIR.debootstrap.log)"
    fi
    touch "$DIR/$ARMHF_BASE_MARKER"
    armhf_log "debootstrap done after $((SECONDS - started)) s"
fi

armhf_root_interpreter "$DIR"
rm -f "$DIR/etc/resolv.conf"
cp -L /etc/resolv.conf "$DIR/etc/resolv.conf"
# The last point release with its updates: what a bullseye machine in the field runs. (The
# security archive is not reachable for armhf from here.)
cat >"$DIR/etc/apt/sources.list" <<EOF
deb $ARMHF_MIRROR $ARMHF_SUITE main
deb $ARMHF_MIRROR $ARMHF_SUITE-updates main
EOF
# Package scripts must not start services in the root.
printf '#!/bin/sh\nexit 101\n' >"$DIR/usr/sbin/policy-rc.d"
chmod 755 "$DIR/usr/sbin/policy-rc.d"

armhf_mount "$DIR"
log=$DIR.packages.log
: >"$log"
in_root() { armhf_chroot "$DIR" "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; armhf_die "failed in the root: $* (log: $log)"; }; }
has_candidate() {
    local policy
    policy=$(armhf_chroot "$DIR" apt-cache policy "$1" 2>/dev/null) || return 1
    grep -q 'Candidate: [^(]' <<<"$policy"
}

armhf_log "installing ${PACKAGES[*]} (log: $log)"
# A run cut short during dpkg leaves packages half configured; finish them first.
in_root dpkg --configure -a
in_root apt-get update -q
in_root apt-get install -y -q --no-install-recommends "${PACKAGES[@]}"
for pkg in "${OPTIONAL_PACKAGES[@]}"; do
    if has_candidate "$pkg"; then
        in_root apt-get install -y -q --no-install-recommends "$pkg"
    else
        armhf_log "$ARMHF_SUITE has no $pkg; the tests that need it will skip"
    fi
done

# bullseye has no tomli. The package is architecture independent, so bookworm's is taken:
# from the host's apt when the host is bookworm, else the same release's wheel from PyPI.
if has_candidate python3-tomli; then
    in_root apt-get install -y -q --no-install-recommends python3-tomli
elif ! armhf_chroot "$DIR" python3 -c 'import tomli' 2>/dev/null; then
    fetched=$(mktemp -d "$DIR/tmp/tomli.XXXXXX")
    host_codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    if [ "$host_codename" = bookworm ] &&
        { (cd "$fetched" && apt-get download -q python3-tomli) >>"$log" 2>&1 ||
          { apt-get update -q >>"$log" 2>&1 && (cd "$fetched" && apt-get download -q python3-tomli) >>"$log" 2>&1; }; }; then
        in_root dpkg -i "/tmp/${fetched##*/}/$(cd "$fetched" && ls python3-tomli_*_all.deb)"
    else
        python3 -m pip download -q --no-deps --only-binary=:all: -d "$fetched" 'tomli==2.0.1' >>"$log" 2>&1 ||
            armhf_die "could not fetch tomli (log: $log)"
        python3 - "$fetched"/tomli-*.whl "$DIR/usr/local/lib/python3.9/dist-packages" <<'EOF'
import sys, zipfile
zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])
EOF
    fi
    rm -rf -- "$fetched"
fi
in_root apt-get clean

armhf_chroot "$DIR" python3 -c 'import pytest, requests, jwt, cryptography, tomli, setuptools' ||
    armhf_die "the root at $DIR lacks a test dependency"
{
    armhf_chroot "$DIR" python3 --version
    armhf_chroot "$DIR" g++ --version | head -n 1
    armhf_chroot "$DIR" dpkg-query -W -f '${Package} ${Version}\n' python3-pytest python3-requests \
        python3-jwt python3-cryptography python3-setuptools python3-tomli python3-trustme python3-hypothesis 2>/dev/null || true
} >"$DIR/.qor-armhf-versions"
armhf_umount_all "$DIR"
printf '%s\n' "$RECIPE" >"$DIR/$ARMHF_MARKER"
armhf_log "root ready after $((SECONDS - started)) s: $DIR"
sed 's/^/  /' "$DIR/.qor-armhf-versions" >&2
