#!/usr/bin/env bash
# Sets up and builds if needed, then runs the program with the given arguments.
# Set-up output goes to build-setup.log so standard output carries only events.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! "$here/scripts/setup.sh" >"$here/build-setup.log" 2>&1; then
  echo "set-up failed, see $here/build-setup.log" >&2
  exit 70
fi
exec "$here/build/brevalo-sprache" "$@"
