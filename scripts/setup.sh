#!/usr/bin/env bash
# Installs the Debian packages the program and its tests need (when missing),
# then configures and builds into build/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libasio-dev nlohmann-json3-dev libicu-dev
  libpulse-dev libspeexdsp-dev
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libespeak-ng-dev espeak-ng-data
  libsndfile1-dev
)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(
    googletest libgtest-dev libgmock-dev
    pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus python3
    pocketsphinx pocketsphinx-testdata espeak-ng sox
    clang libclang-rt-14-dev
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir="${BREVALO_BUILD_DIR:-build}"
build_type="${BREVALO_BUILD_TYPE:-RelWithDebInfo}"
extra=()
[[ -n "${BREVALO_SANITIZE:-}" ]] && extra+=(-DBREVALO_SANITIZE=ON)
if [[ "${1:-}" == "--tests" ]]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DBREVALO_TESTS=ON "${extra[@]}" \
    >/dev/null
  cmake --build "$build_dir" -j"$(nproc)"
else
  # The program alone; a build folder the tests configured keeps its tests.
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DBREVALO_TESTS=OFF \
      "${extra[@]}" >/dev/null
  fi
  cmake --build "$build_dir" -j"$(nproc)" --target brevalo-sprache
fi
