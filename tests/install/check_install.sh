#!/usr/bin/env bash
# `cmake --install` into a DESTDIR lays out every file, and what it lays out works: the
# program runs, the manual page formats cleanly, the desktop entry validates, the unit names the
# installed program, and every help page and anchor the program opens is there.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
BUILD=$1
SOURCE=$2

DEST=$(mktemp -d)
trap 'rm -rf "$DEST"' EXIT
DESTDIR=$DEST cmake --install "$BUILD" --prefix /usr >/dev/null

fail() { echo "FAIL: $*"; exit 1; }

expected=(
  usr/bin/ferrodisk
  usr/lib/systemd/user/ferrodisk@.service
  usr/share/applications/ferrodisk.desktop
  usr/share/bash-completion/completions/ferrodisk
  usr/share/ferrodisk/help/help.css
  usr/share/ferrodisk/help/index.htm
  usr/share/ferrodisk/help/pg_advancedsettings.htm
  usr/share/ferrodisk/help/pg_profiles.htm
  usr/share/ferrodisk/help/pg_quickstart.htm
  usr/share/icons/hicolor/scalable/apps/ferrodisk.svg
  usr/share/man/man1/ferrodisk.1.gz
)
got=$(cd "$DEST" && find . -type f | sed 's|^\./||' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ $got == "$want" ]] || fail "installed files differ:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
[[ -x $DEST/usr/bin/ferrodisk ]] || fail "program not executable"

# The installed program runs and prints its version.
"$DEST/usr/bin/ferrodisk" --version | grep -q '^ferrodisk [0-9]' || fail "installed program does not run"

# The manual page formats without warnings.
warnings=$(zcat "$DEST/usr/share/man/man1/ferrodisk.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
[[ -z $warnings ]] || fail "manual page: $warnings"

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$DEST/usr/share/applications/ferrodisk.desktop" || fail "desktop entry invalid"
fi
grep -qx 'ExecStart=/usr/bin/ferrodisk start "/profile:%I" /noui /noexplore /silent' \
  "$DEST/usr/lib/systemd/user/ferrodisk@.service" || fail "unit does not start the installed program"

# Every help page (and anchor) the program's forms name is installed, and those of the dialogs
# still to come.
pages=$(grep -rhoE '"pg_[a-z_]+\.htm(#[a-z-]+)?"' "$SOURCE/code" | tr -d '"' | sort -u)
[[ -n $pages ]] || fail "no help page named in the code"
pages="$pages pg_quickstart.htm#select-key pg_profiles.htm pg_advancedsettings.htm#connection-properties
  pg_advancedsettings.htm#protocol-properties pg_advancedsettings.htm#drive-properties"
for page in $pages; do
  file=${page%%#*}
  [[ -f $DEST/usr/share/ferrodisk/help/$file ]] || fail "help page $file missing"
  if [[ $page == *#* ]]; then
    grep -q "id=\"${page#*#}\"" "$DEST/usr/share/ferrodisk/help/$file" || fail "anchor $page missing"
  fi
done
# Links between the pages resolve, anchors included.
for f in "$DEST"/usr/share/ferrodisk/help/*.htm; do
  for link in $(grep -oE 'href="[^"]+"' "$f" | sed 's/href="//; s/"$//'); do
    target=${link%%#*}
    [[ -n $target ]] || target=$(basename "$f")
    [[ -f $DEST/usr/share/ferrodisk/help/$target ]] || fail "$(basename "$f"): broken link $link"
    if [[ $link == *#* ]]; then
      grep -q "id=\"${link#*#}\"" "$DEST/usr/share/ferrodisk/help/$target" || fail "$(basename "$f"): broken anchor $link"
    fi
  done
done
echo "install: $(echo "$got" | wc -l) files laid out and checked"
