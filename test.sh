#!/usr/bin/env bash
# Sets up, builds and runs every test. Non-zero exit on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh --tests
cd "${BREVALO_BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" "$@"
