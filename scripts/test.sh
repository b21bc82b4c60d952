#!/usr/bin/env bash
# Checks the include direction of the layers, the format and the manual
# pages, then builds and runs every test: once normally, once under
# AddressSanitizer and UBSan, then each fuzz target for a short while, and
# last the Debian package (installed, run and removed).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The layers run one way, and the code keeps the repository's format.
bash scripts/check_layers.sh
find src tests bench fuzz tools -name '*.cc' -o -name '*.h' | sort |
  xargs clang-format --dry-run --Werror
echo "Format: clean."
bash scripts/check_man.sh

bash scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$(nproc)")

bash scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)")

if ls fuzz/*.cc >/dev/null 2>&1; then
  bash scripts/build.sh fuzz
  for src in fuzz/*.cc; do
    name=$(basename "$src" .cc)
    corpus=build/fuzz/corpus-$name
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    echo "Fuzzing $name for ${KELVANE_FUZZ_SECONDS:-20}s"
    "build/fuzz/$name" -max_total_time="${KELVANE_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 \
      "$corpus" 2>&1 | tail -n 3
  done
fi
# The Debian package, installed, run and removed again.
bash scripts/package_test.sh
echo "All tests passed."
