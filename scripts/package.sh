#!/usr/bin/env bash
# Builds the Debian package of Ferrodisk (a Release build of its own, then CPack).
# The .deb lands in the build folder (default build-package/); its path is the last line printed.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FERRODISK_PACKAGE_BUILD_DIR:-$ROOT/build-package}"
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DFERRODISK_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$BUILD" --target ferrodisk ferrodisk_man -j"$(nproc)"
(cd "$BUILD" && cpack -G DEB >&2)
ls -t "$BUILD"/ferrodisk_*.deb | head -n 1
