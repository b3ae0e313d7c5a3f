#!/usr/bin/env bash
# Installs a downloaded CMU Sphinx recognition model for brevalo-sprache.
#
#   scripts/install-model.sh SOURCE LOCALE [--system]
#
# SOURCE is the model as published: an archive (.tar.gz, .tgz, .tar.bz2,
# .tar.xz, .tar, .zip) or an unpacked folder, in any of the usual layouts,
# for example the German Voxforge model (model_parameters/NAME/ with the
# acoustic model, etc/NAME.dic, etc/NAME.lm.gz) or the CMU English one
# (en-us/, en-us.lm.bin, cmudict-en-us.dict). LOCALE is the language the model
# recognises, e.g. de-DE (de_DE.UTF-8 works too). The model goes to
#   $XDG_DATA_HOME/brevalo-sprache/models/LOCALE   (default ~/.local/share/...)
# or, with --system, to /usr/local/share/brevalo-sprache/models/LOCALE.
# The model is checked first (the files the recogniser needs, and the
# program's own loading where the program is found); a bad model changes
# nothing. Nothing is downloaded.
set -euo pipefail

usage() {
  echo "usage: $0 SOURCE LOCALE [--system]" >&2
  exit 2
}
die() {
  echo "install-model: $*" >&2
  exit 1
}

[[ $# -ge 2 && $# -le 3 ]] || usage
source_path=$1
locale_code=$2
system=0
if [[ $# -eq 3 ]]; then
  [[ $3 == --system ]] || usage
  system=1
fi

# The locale's BCP 47 form, as the program names model folders: de_DE.UTF-8
# and DE-de become de-DE.
canonical_locale() {
  local code=${1%%.*}
  code=${code%%@*}
  code=${code//_/-}
  local language=${code%%-*} rest=""
  [[ $code == *-* ]] && rest=${code#*-}
  language=${language,,}
  if [[ -n $rest ]]; then
    local region=${rest%%-*}
    if [[ ${#region} -eq 2 ]]; then region=${region^^}; else region=${region,,}; fi
    echo "$language-$region"
  else
    echo "$language"
  fi
}
locale_code=$(canonical_locale "$locale_code")
[[ $locale_code =~ ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})?$ ]] ||
  die "'$2' is not a locale code such as de-DE"

[[ -e $source_path ]] || die "$source_path does not exist"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1. Unpack an archive.
if [[ -d $source_path ]]; then
  tree=$(cd "$source_path" && pwd)
else
  mkdir "$work/unpacked"
  case "$source_path" in
    *.zip)
      command -v unzip >/dev/null || die "unzip is needed for $source_path (apt-get install unzip)"
      unzip -q "$source_path" -d "$work/unpacked" || die "$source_path is not a readable zip archive"
      ;;
    *.tar.gz | *.tgz | *.tar.bz2 | *.tbz2 | *.tar.xz | *.txz | *.tar)
      tar -xf "$source_path" -C "$work/unpacked" || die "$source_path is not a readable archive"
      ;;
    *) die "$source_path is neither a folder nor an archive (.tar.gz, .tgz, .tar.bz2, .tar.xz, .tar, .zip)" ;;
  esac
  tree="$work/unpacked"
fi

# 2. Find the parts, as the recogniser does: an acoustic model is a folder
# with mdef (binary, or text of version 0.3), means, variances,
# transition_matrices and sendump or mixture_weights.
valid_mdef() {
  local first
  first=$(head -c 4 "$1")
  [[ $first == BMDF ]] && return 0
  grep -v '^#' "$1" 2>/dev/null | grep -v '^[[:space:]]*$' | head -n 1 | tr -d '\r' | grep -qx '0.3'
}
missing_acoustic_parts() {
  local dir=$1 missing=()
  for f in mdef means variances transition_matrices; do [[ -f $dir/$f ]] || missing+=("$f"); done
  [[ -f $dir/sendump || -f $dir/mixture_weights ]] || missing+=("sendump or mixture_weights")
  echo "${missing[*]}"
}

acoustic=""
problems=()
while IFS= read -r mdef; do
  dir=$(dirname "$mdef")
  missing=$(missing_acoustic_parts "$dir")
  if [[ -n $missing ]]; then
    problems+=("acoustic model ${dir#"$tree"/} lacks: $missing")
  elif ! valid_mdef "$mdef"; then
    problems+=("${mdef#"$tree"/} is not a model definition (neither binary nor version 0.3 text)")
  else
    acoustic=$dir
    break
  fi
done < <(find "$tree" -name mdef -type f | sort)
if [[ -z $acoustic ]]; then
  ((${#problems[@]})) && die "no usable acoustic model: ${problems[*]}"
  die "no acoustic model (a folder with mdef, means, variances, transition_matrices and sendump or mixture_weights) in $source_path"
fi

language_model=""
for kind in lm.bin lm.dmp lm; do
  for packed in "" .gz; do
    found=$(find "$tree" -type f -iname "*.$kind$packed" | sort | head -n 1)
    if [[ -n $found ]]; then
      language_model=$found
      break 2
    fi
  done
done
[[ -n $language_model ]] || die "no language model (*.lm.bin, *.lm.dmp, *.lm, or one of them .gz) in $source_path"

dictionary=$(find "$tree" -type f \( -iname '*.dic' -o -iname '*.dict' \) | sort | head -n 1)
[[ -n $dictionary ]] || die "no pronunciation dictionary (*.dic or *.dict) in $source_path"
[[ -s $dictionary ]] || die "the dictionary ${dictionary#"$tree"/} is empty"

# 3. Stage the model in the program's layout.
stage="$work/model/$locale_code"
mkdir -p "$stage/acoustic"
cp -r "$acoustic"/. "$stage/acoustic/"
lm_name=$(basename "$language_model")
if [[ $lm_name == *.gz ]]; then
  gzip -dc "$language_model" >"$stage/${lm_name%.gz}" ||
    die "the language model $lm_name cannot be unpacked"
else
  cp "$language_model" "$stage/"
fi
cp "$dictionary" "$stage/"

# 4. The program's own check, where it is found: it loads the model for the
# locale, then fails on the missing file with status 4; an unusable model
# gives status 1.
here=$(cd "$(dirname "$0")/.." && pwd)
program=${BREVALO_PROGRAM:-}
if [[ -z $program ]]; then
  if [[ -x $here/build/brevalo-sprache ]]; then
    program=$here/build/brevalo-sprache
  else
    program=$(command -v brevalo-sprache || true)
  fi
fi
if [[ -n $program ]]; then
  status=0
  XDG_DATA_HOME="$work/model-home" XDG_DATA_DIRS="$work/none" \
    bash -c 'mkdir -p "$1/brevalo-sprache/models" && ln -s "$2" "$1/brevalo-sprache/models/$3" &&
      exec "$4" --datei /nonexistent.wav "$3"' _ "$work/model-home" "$stage" "$locale_code" "$program" \
    </dev/null >/dev/null 2>&1 || status=$?
  [[ $status -eq 4 ]] || die "the recogniser cannot load this model (status $status); nothing was installed"
fi

# 5. Put it in place; an older model for the locale is replaced.
if ((system)); then
  target_root=/usr/local/share/brevalo-sprache/models
else
  data_home=${XDG_DATA_HOME:-}
  [[ $data_home == /* ]] || data_home="$HOME/.local/share"
  target_root="$data_home/brevalo-sprache/models"
fi
target="$target_root/$locale_code"
mkdir -p "$target_root" || die "cannot create $target_root (use sudo with --system)"
if [[ -e $target ]]; then
  mv "$target" "$work/old" || die "cannot replace $target"
fi
if ! mv "$stage" "$target"; then
  [[ -e $work/old ]] && mv "$work/old" "$target"
  die "cannot write $target"
fi
echo "installed the $locale_code model in $target"
