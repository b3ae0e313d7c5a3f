#!/usr/bin/env bash
# The extra checks of ./test.sh: the unit and process tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the command parser
# under libFuzzer for a bounded time. Needs the packages of
# `scripts/setup.sh --tests`.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds="${BREVALO_FUZZ_SECONDS:-60}"

echo "== sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVALO_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target brevalo-sprache unit_tests process_tests
(cd build-asan && ctest --output-on-failure -L 'unit|process')

echo "== fuzzing the command parser for ${fuzz_seconds} s"
cmake -S . -B build-fuzz -DBREVALO_FUZZ=ON -DBREVALO_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$(nproc)"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz/corpus/* "$corpus"/
build-fuzz/tests/fuzz/befehle_fuzz -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 \
  -max_len=65536 "$corpus" 2>&1 | tail -n 5
