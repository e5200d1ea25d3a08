#!/usr/bin/env bash
# systemd accepts the service template: installed under a throwaway prefix (so the program it
# names exists), instantiated for a profile and checked with `systemd-analyze verify`.
# Usage: check_unit.sh BUILD_DIR
set -euo pipefail
BUILD=$1

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
unit=$WORK/prefix/lib/systemd/user/ferrodisk@.service
grep -qx "ExecStart=$WORK/prefix/bin/ferrodisk start \"/profile:%I\" /noui /noexplore /silent" "$unit" ||
  { echo "FAIL: ExecStart does not name the installed program"; cat "$unit"; exit 1; }

mkdir "$WORK/units"
cp "$unit" "$WORK/units/ferrodisk@.service"
# A profile name with a blank, escaped as systemd-escape writes it.
instance=$(systemd-escape --template=ferrodisk@.service "my work")
ln -s ferrodisk@.service "$WORK/units/$instance"
out=$(cd "$WORK/units" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$WORK/units/$instance" 2>&1) || {
  echo "FAIL: systemd-analyze verify rejects the unit:"
  echo "$out"
  exit 1
}
# verify also prints warnings without failing: accept none about our unit.
if grep -i "ferrodisk@" <<<"$out"; then
  echo "FAIL: systemd-analyze warns about the unit"
  exit 1
fi
echo "unit: systemd-analyze verify accepts $instance"
