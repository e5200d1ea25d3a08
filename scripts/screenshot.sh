#!/usr/bin/env bash
# Retakes docs/main-window.png: the main window with a sample profile, drawn on a virtual X
# display (Xvfb writes its screen to a file; a few lines of Python turn it into a PNG cropped
# to the window). Uses a throwaway home, so no profile or setting of the user is touched.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FERRODISK_BUILD_DIR:-$ROOT/build}"
OUT="${1:-$ROOT/docs/main-window.png}"
if [ ! -x "$BUILD/code/app/ferrodisk" ]; then
  "$ROOT/scripts/install-deps.sh"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$BUILD" --target ferrodisk -j"$(nproc)"
fi
FD="$BUILD/code/app/ferrodisk"

WORK="$(mktemp -d)"
PID=""
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
export XDG_STATE_HOME="$WORK/home/.local/state" XDG_RUNTIME_DIR="$WORK/run" FERRODISK_DRIVES_DIR="$WORK/drives"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$WORK/fb"
chmod 700 "$XDG_RUNTIME_DIR"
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
python3 - "$WORK/screen.xwd" "$OUT" <<'PY'
import struct, sys, zlib

data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bpp, bytes_per_line = h[7], h[11], h[12]
masks, ncolors = h[14:17], h[19]
if bpp != 32:
    sys.exit("unexpected frame buffer depth: %d bits per pixel" % bpp)
pixels = data[header_size + 12 * ncolors:]
fmt = "<I" if byte_order == 0 else ">I"

def shift(mask):
    return (mask & -mask).bit_length() - 1

shifts = [shift(m) for m in masks]
rows = []
for y in range(height):
    line = pixels[y * bytes_per_line:y * bytes_per_line + 4 * width]
    rows.append([tuple((v & m) >> s for m, s in zip(masks, shifts))
                 for (v,) in struct.iter_unpack(fmt, line)])
# Crop to what is not the black root.
ys = [y for y in range(height) if any(p != (0, 0, 0) for p in rows[y])]
if not ys:
    sys.exit("the window did not appear on the virtual screen")
xs = [x for x in range(width) if any(rows[y][x] != (0, 0, 0) for y in ys)]
x0, x1, y0, y1 = xs[0], xs[-1] + 1, ys[0], ys[-1] + 1
raw = b"".join(b"\0" + bytes(c for p in rows[y][x0:x1] for c in p) for y in range(y0, y1))

def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print("%s: %dx%d" % (sys.argv[2], x1 - x0, y1 - y0))
PY
