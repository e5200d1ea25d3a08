#!/usr/bin/env bash
# Retakes docs/main-window.png: the main window with a sample profile, drawn on a virtual X
# display (Xvfb writes its screen to a file; a few lines of Python turn it into a PNG cropped
# to the window). Uses a throwaway home, so no profile or setting of the user is touched.
set -euo pipefail

source "$(dirname "$0")/screenshot-home.sh"
OUT="${1:-$ROOT/docs/main-window.png}"
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
unset QT_QPA_PLATFORM

# The sample profile the picture shows (nothing connects to it).
"$FD" new /profile:Office /server:files.example.com /port:2222 /login:alice /password:sample-only /silent

# The window alone on a 1024x768 screen with a black root; the frame buffer is the file
# $WORK/fb/Xvfb_screen0 (XWD format).
xvfb-run -a -s "-screen 0 1024x768x24 -br -fbdir $WORK/fb" bash -c '
  "$0" & PID=$!
  sleep 4
  cp "$1/fb/Xvfb_screen0" "$1/screen.xwd"
  kill $PID; wait $PID 2>/dev/null || true
' "$FD" "$WORK"

mkdir -p "$(dirname "$OUT")"
python3 "$ROOT/scripts/xwd2png.py" "$WORK/screen.xwd" "$OUT"
