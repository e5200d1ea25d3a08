# Sourced by the screenshot scripts: builds the program when it is missing (FD is its path) and
# points HOME and the XDG folders into a throwaway folder WORK (removed on exit), so no profile
# or setting of the user is touched.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FERRODISK_BUILD_DIR:-$ROOT/build}"
if [ ! -x "$BUILD/code/app/ferrodisk" ]; then
  "$ROOT/scripts/install-deps.sh"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$BUILD" --target ferrodisk -j"$(nproc)"
fi
FD="$BUILD/code/app/ferrodisk"
WORK="$(mktemp -d)"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
export XDG_STATE_HOME="$WORK/home/.local/state" XDG_RUNTIME_DIR="$WORK/run" FERRODISK_DRIVES_DIR="$WORK/drives"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$WORK/fb"
chmod 700 "$XDG_RUNTIME_DIR"
