#!/usr/bin/env bash
# Builds the Debian package of kelvane into build/package/: a release
# build installed under /usr (the program, its manual pages and the
# examples), packed by CPack. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/package
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVANE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
rm -f "$dir"/kelvane_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/kelvane_*.deb
