#!/usr/bin/env bash
# The .deb on a clean Debian 12: a minimal bookworm made with debootstrap from this machine's
# configured Debian mirror (cached as a tarball after the first run), the package installed there
# with apt (which fetches its dependencies), then the program run inside it. Needs root and the
# mirror; slow the first time, so it is not in the default suite (FERRODISK_SLOW_TESTS=ON).
# Usage: check_deb_chroot.sh BUILD_DIR
set -euo pipefail
BUILD=$1
CACHE=${FERRODISK_CHROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ferrodisk/bookworm-minbase.tar}

fail() { echo "FAIL: $*"; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/install-deps.sh)"

# The mirror this machine's apt uses for Debian itself.
mirror=$(grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ print $2 }' | grep -v security | head -n 1 || true)
[[ -n $mirror ]] || mirror=$(grep -hE '^deb +[^ ]+ +bookworm ' /etc/apt/sources.list 2>/dev/null | awk '{ print $2 }' | head -n 1 || true)
[[ -n $mirror ]] || fail "no Debian mirror found in the apt sources"

WORK=$(mktemp -d)
ROOT=$WORK/root
cleanup() {
  mountpoint -q "$ROOT/proc" && umount "$ROOT/proc"
  rm -rf "$WORK"
}
trap cleanup EXIT

if [[ ! -s $CACHE ]]; then
  mkdir -p "$(dirname "$CACHE")"
  debootstrap --variant=minbase bookworm "$ROOT" "$mirror" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -20 "$WORK/debootstrap.log"; fail "debootstrap failed"; }
  tar -C "$ROOT" -cf "$CACHE.part" . && mv "$CACHE.part" "$CACHE"
  rm -rf "$ROOT"
fi
mkdir -p "$ROOT"
tar -C "$ROOT" -xf "$CACHE"

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" -G DEB >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log"; fail "cpack failed"; }
deb=$(ls "$WORK"/out/ferrodisk_*.deb)
cp "$deb" "$ROOT/tmp/ferrodisk.deb"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
echo "deb $mirror bookworm main" >"$ROOT/etc/apt/sources.list"
mount -t proc proc "$ROOT/proc"

in_root() { chroot "$ROOT" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get update failed"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/ferrodisk.deb \
  >>"$WORK/apt.log" 2>&1 || { tail -30 "$WORK/apt.log"; fail "apt-get install of the .deb failed"; }
in_root dpkg -s ferrodisk | grep -q '^Status: install ok installed' || fail "not installed"
version=$(in_root ferrodisk --version) || fail "ferrodisk --version failed in the chroot"
echo "$version"
grep -q '^ferrodisk [0-9]' <<<"$version" || fail "unexpected version text"
in_root ferrodisk --help | grep -q '^Usage: ferrodisk' || fail "ferrodisk --help failed in the chroot"
# Everything the program loads is there: no library left unresolved.
if in_root ldd /usr/bin/ferrodisk | grep -q 'not found'; then
  in_root ldd /usr/bin/ferrodisk | grep 'not found'
  fail "libraries missing on a clean system"
fi
echo "deb: installs with apt on a clean Debian 12 and runs"
