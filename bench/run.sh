#!/usr/bin/env bash
# Benchmarks: builds the program and the echo probe, then measures every
# figure next to its anchor and prints a markdown table on stdout (progress
# on stderr). Not part of ./test.sh.
#   bench/run.sh [--quick|--full] [--only 1234560]
# BENCH_BUILD_DIR chooses the build folder (default build-bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}

for tool in pocketsphinx_continuous espeak-ng pacat parec paplay pulseaudio sox python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 2; }
done
[[ -d /usr/share/pocketsphinx/test/data/librivox ]] ||
  { echo "bench: pocketsphinx-testdata is missing" >&2; exit 2; }

mkdir -p "$build"
{
  bench_on=OFF
  grep -q 'add_subdirectory(bench)' "$root/CMakeLists.txt" && bench_on=ON
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVALO_TESTS=OFF \
    -DBREVALO_BENCH=$bench_on
  if [[ $bench_on == ON ]]; then
    cmake --build "$build" -j2 --target brevalo-sprache echo_bench
  else
    # Until the top-level build knows bench/: the probe links the library directly.
    cmake --build "$build" -j2 --target brevalo-sprache brevalo_core
    mkdir -p "$build/bench"
    probe=$build/bench/echo_bench
    if [[ ! -x $probe || $root/bench/echo_bench.cpp -nt $probe || $build/libbrevalo_core.a -nt $probe ]]; then
      # shellcheck disable=SC2046
      g++ -std=c++20 -O2 -g -Wall -Wextra -DASIO_STANDALONE -I"$root/src" \
      "$root/bench/echo_bench.cpp" -o "$build/bench/echo_bench" "$build/libbrevalo_core.a" \
      $(pkg-config --libs libpulse speexdsp pocketsphinx sphinxbase espeak-ng sndfile icu-uc icu-i18n) \
      -lpthread
    fi
  fi
} >"$build/bench-build.log" 2>&1 || { echo "bench: build failed, see $build/bench-build.log" >&2; exit 2; }

exec python3 "$root/bench/bench.py" --binary "$build/brevalo-sprache" \
  --probe "$build/bench/echo_bench" "$@"
