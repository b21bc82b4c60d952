#!/usr/bin/env bash
# Builds kelvane into build/<kind>: kind is "release" (default) or "asan"
# (AddressSanitizer + UBSan). A second argument builds that target only
# (e.g. "kelvane": the program without the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
dir=build/$kind
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ "$kind" = asan ] && flags+=(-DKELVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
[ "$kind" = bench ] && flags+=(-DKELVANE_BENCH=ON -DKELVANE_TESTS=OFF -DCMAKE_BUILD_TYPE=Release)
[ "$kind" = fuzz ] && flags+=(-DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
target=()
[ $# -ge 2 ] && target=(--target "$2")
cmake --build "$dir" -j "$(nproc)" "${target[@]}"
