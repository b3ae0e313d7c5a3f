#!/usr/bin/env bash
# Sets up, builds and runs every test: unit, platform, process and audio tests
# (CTest), and the extra checks of scripts/checks.sh (sanitizers, fuzzing).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh --tests

# The extra checks build and run beside the real-time tests, which mostly wait
# on the clock; at low priority, so they take only what is left over.
nice -n 15 scripts/checks.sh >build-checks.log 2>&1 &
checks=$!

status=0
(cd "${BREVALO_BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" "$@") || status=1
if wait "$checks"; then
  echo "Sanitizer and fuzzing checks passed (build-checks.log)."
else
  cat build-checks.log
  echo "Sanitizer or fuzzing checks FAILED (build-checks.log)." >&2
  status=1
fi
exit "$status"
