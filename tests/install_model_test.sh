#!/usr/bin/env bash
# scripts/install-model.sh on a model shaped like the published German
# Voxforge model (model_parameters/NAME/, etc/NAME.dic, a packed language
# model), built from the English model, as a folder and as an archive; and on
# broken models, which must change nothing. Argument: the program.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")/.." && pwd)
install="$here/scripts/install-model.sh"
english=/usr/share/pocketsphinx/model/en-us
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export BREVALO_PROGRAM=$program

model="$work/cmusphinx-xx-5.2"
mkdir -p "$model/model_parameters/xx.cd_cont_6000" "$model/etc"
cp "$english/en-us"/* "$model/model_parameters/xx.cd_cont_6000/"
cp "$english/cmudict-en-us.dict" "$model/etc/xx.dic"
gzip -c "$english/en-us.lm.bin" >"$model/etc/xx.lm.bin.gz"
tar -czf "$work/model.tar.gz" -C "$work" cmusphinx-xx-5.2

home="$work/home"
target="$home/brevalo-sprache/models/de-DE"
XDG_DATA_HOME=$home "$install" "$model" de-DE >/dev/null || fail "folder not installed"
for f in acoustic/mdef acoustic/means acoustic/sendump xx.lm.bin xx.dic; do
  [[ -f $target/$f ]] || fail "installed model lacks $f"
done
out=$(XDG_DATA_HOME=$home "$program" --datei "$clip" de-DE) || fail "the program did not run"
[[ $out == *'"t":"satz"'*"wouldn't"* ]] || fail "the installed model did not recognise: $out"

# The archive, with the locale as $LANG gives it; it replaces the model.
rm "$target/xx.dic"
XDG_DATA_HOME=$home "$install" "$work/model.tar.gz" de_DE.UTF-8 >/dev/null ||
  fail "archive not installed"
[[ -f $target/xx.dic ]] || fail "the archive did not replace the model"

# Broken models: a clear reason, and nothing changed.
before=$(ls -lR "$home")
broken="$work/broken"
cp -r "$model" "$broken"
rm "$broken/model_parameters/xx.cd_cont_6000/means"
check_refused() {
  local why=$1 source=$2 status=0 message
  message=$(XDG_DATA_HOME=$home "$install" "$source" de-DE 2>&1) || status=$?
  [[ $status -ne 0 ]] || fail "$why was installed"
  [[ $message == *"$3"* ]] || fail "$why: the message does not say '$3': $message"
  [[ "$(ls -lR "$home")" == "$before" ]] || fail "$why changed the installed model"
}
check_refused "a model without means" "$broken" "means"
cp -r "$model" "$work/nodict" && rm "$work/nodict/etc/xx.dic"
check_refused "a model without dictionary" "$work/nodict" "dictionary"
cp -r "$model" "$work/badmdef" && echo "not a model" >"$work/badmdef/model_parameters/xx.cd_cont_6000/mdef"
check_refused "a model with a broken mdef" "$work/badmdef" "mdef"
echo "just text" >"$work/model.txt"
check_refused "a text file" "$work/model.txt" "neither a folder nor an archive"
status=0
XDG_DATA_HOME=$home "$install" "$model" "x" >/dev/null 2>&1 || status=$?
[[ $status -ne 0 ]] || fail "the locale code x was accepted"
echo "install-model ok"
