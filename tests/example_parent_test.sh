#!/usr/bin/env bash
# The example parent in examples/ runs against the real program in file mode:
# what the README shows integrators must keep working. Argument: the program.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")/.." && pwd)
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$(python3 "$here/examples/parent.py" --program "$program" --datei "$clip" en-US) ||
  fail "the example ended with status $?: $out"
[[ "$out" == *"heard: "*"wouldn't"* ]] || fail "no sentence heard: $out"
[[ "$out" == *"end of file"* ]] || fail "no end of file: $out"

# A fatal error reaches the example as the program's status.
status=0
python3 "$here/examples/parent.py" --program "$program" --datei /no/such.wav en-US \
  >/dev/null 2>&1 || status=$?
[[ $status -eq 4 ]] || fail "a missing file gave status $status, not 4"
echo "example parent ok"
