#!/usr/bin/env bash
# Retakes docs/prompt-password.png and docs/prompt-server-key.png: the password prompt of a
# profile without a saved password, and the question about a server key not trusted yet (from
# the scripted test server on 127.0.0.1), each alone on a virtual X display.
set -euo pipefail

source "$(dirname "$0")/screenshot-home.sh"
OUT="${1:-$ROOT/docs}"
trap 'rm -rf "$WORK"' EXIT
export QT_QPA_PLATFORM=xcb

# The password prompt comes before any connection: the server need not exist.
"$FD" new /profile:Office /server:files.example.com /port:2222 /login:alice /silent

# Each dialog is shown by "start /noui" (no main window), found by its title, then the frame
# buffer $WORK/fb/Xvfb_screen0 is copied.
xvfb-run -a -s "-screen 0 1024x768x24 -br -fbdir $WORK/fb" bash -c '
  set -euo pipefail
  FD=$0 WORK=$1 SCRIPTS=$2
  shot() {  # title, process id, output
    timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" >/dev/null
    # Mapped is not yet drawn: wait until two copies of the screen in a row are the same.
    cp "$WORK/fb/Xvfb_screen0" "$3"
    for _ in $(seq 100); do
      sleep 0.1
      cp "$WORK/fb/Xvfb_screen0" "$3.next"
      cmp -s "$3" "$3.next" && python3 "$SCRIPTS/xwd2png.py" "$3" /dev/null >/dev/null 2>&1 && break
      mv "$3.next" "$3"
    done
    # Closed (declined) first: the program ends as it would for a user.
    xdotool key Escape
    kill "$2" 2>/dev/null || true; wait "$2" 2>/dev/null || true
  }
  "$FD" start /profile:Office /noui /noexplore & P=$!
  WIN=$(timeout 30 xdotool search --sync --onlyvisible --name "^Ferrodisk 2017\$" | head -1)
  xdotool windowfocus --sync "$WIN" type "password"
  shot "Ferrodisk 2017" $P "$WORK/password.xwd"

  /usr/bin/python3 -u "$SCRIPTS/../tests/support/fakesshd.py" --port 0 --ident OpenSSH_9.2p1 --auth password \
    --sftp-cmd /usr/lib/openssh/sftp-server >"$WORK/server.log" 2>&1 & S=$!
  until grep -q "^LISTENING" "$WORK/server.log"; do kill -0 $S; sleep 0.1; done
  PORT=$(sed -n "s/^LISTENING //p" "$WORK/server.log")
  "$FD" new /profile:Server /server:127.0.0.1 /port:$PORT /login:test /password:secret /silent
  "$FD" start /profile:Server /noui /noexplore & P=$!
  shot "Server Key Validation" $P "$WORK/server-key.xwd"
  kill $S 2>/dev/null || true; wait $S 2>/dev/null || true
' "$FD" "$WORK" "$ROOT/scripts"

mkdir -p "$OUT"
python3 "$ROOT/scripts/xwd2png.py" "$WORK/password.xwd" "$OUT/prompt-password.png"
python3 "$ROOT/scripts/xwd2png.py" "$WORK/server-key.xwd" "$OUT/prompt-server-key.png"
