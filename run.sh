#!/usr/bin/env bash
# Runs the program with the given arguments; sets up and builds first when the
# build is missing or older than the sources. Set-up output goes to
# build-setup.log so standard output carries only events.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="$here/build/brevalo-sprache"
if [[ ! -x "$bin" ]] ||
  [[ -n "$(find "$here/src" "$here/resources" "$here/CMakeLists.txt" -newer "$bin" -print -quit)" ]]; then
  if ! "$here/scripts/setup.sh" >"$here/build-setup.log" 2>&1; then
    echo "set-up failed, see $here/build-setup.log" >&2
    exit 70
  fi
fi
exec "$bin" "$@"
