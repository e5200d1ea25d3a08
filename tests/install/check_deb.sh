#!/usr/bin/env bash
# The Debian package built with CPack from this build: its dependencies name the package of
# every library the program links to, it holds the installed layout, dpkg installs it into an
# empty root, and the program runs from there.
# Usage: check_deb.sh BUILD_DIR
set -euo pipefail
BUILD=$1

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" -G DEB >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log"; fail "cpack failed"; }
deb=$(ls "$WORK"/out/ferrodisk_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"

# Each shared library the program needs comes from a package the .deb depends on.
binary=$(find "$BUILD" -type f -name ferrodisk -perm -u+x -path '*/code/*' | head -n 1)
[[ -n $binary ]] || fail "no ferrodisk binary in $BUILD"
# Read once: awk leaving early would end ldconfig with SIGPIPE, which pipefail turns into a failure.
cache=$(ldconfig -p)
for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  path=$(awk -v l="$lib" '$1 == l && /x86-64|x86_64|64bit/ { print $NF; exit }' <<<"$cache")
  [[ -n $path ]] || path=$(awk -v l="$lib" '$1 == l { print $NF; exit }' <<<"$cache")
  # dpkg knows a library by the path its package ships, with or without the /usr merge.
  pkg=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
  [[ -n $pkg ]] || pkg=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
  [[ -n $pkg ]] || fail "no package owns $lib ($path)"
  [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* || ", $depends," == *", $pkg:"* ]] ||
    fail "$lib comes from $pkg, which Depends does not name"
done
[[ ", $depends," == *", fuse3,"* || ", $depends," == *", fuse3 "* ]] || fail "Depends lacks fuse3"

# The files are those of `cmake --install`.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)
for f in usr/bin/ferrodisk usr/lib/systemd/user/ferrodisk@.service usr/share/man/man1/ferrodisk.1.gz \
  usr/share/ferrodisk/help/pg_quickstart.htm usr/share/applications/ferrodisk.desktop \
  usr/share/bash-completion/completions/ferrodisk usr/share/icons/hicolor/scalable/apps/ferrodisk.svg; do
  grep -qx "$f" <<<"$files" || fail "package lacks $f"
done

# dpkg installs it into an empty root (dependencies are this machine's, so not checked there)
# and the program runs from it.
ROOT=$WORK/root
mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
touch "$ROOT/var/lib/dpkg/status"
dpkg --root="$ROOT" --force-depends --force-not-root -i "$deb" >"$WORK/dpkg.log" 2>&1 ||
  { cat "$WORK/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$ROOT" -s ferrodisk | grep -q '^Status: install ok installed' || fail "dpkg does not list it installed"
"$ROOT/usr/bin/ferrodisk" --version | grep -q '^ferrodisk [0-9]' || fail "the packaged program does not run"
grep -q '^ExecStart=/usr/bin/ferrodisk ' "$ROOT/usr/lib/systemd/user/ferrodisk@.service" ||
  fail "the packaged unit does not name /usr/bin/ferrodisk"
echo "deb: $(basename "$deb") installs with dpkg and runs"
