#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the Debian package,
# then checks what each holds. Argument: the build folder.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/brevalo-sprache share/man/man1/brevalo-sprache.1 \
  share/applications/de.brevalo.Sprache.desktop; do
  [[ -f "$work/prefix/$f" ]] || fail "cmake --install did not install $f"
done
# The installed program runs: the thinking mode needs no audio or model.
out=$(echo '{}' | "$work/prefix/bin/brevalo-sprache" --denken)
[[ "$out" == *'"t":"nicht"'* ]] || fail "installed program answered: $out"
page="$work/prefix/share/man/man1/brevalo-sprache.1"
if command -v groff >/dev/null; then
  [[ -z "$(groff -man -ww -z "$page" 2>&1)" ]] || fail "man page warnings: $(groff -man -ww -z "$page" 2>&1)"
fi

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls "$work"/brevalo-sprache_*.deb 2>/dev/null | head -n 1)
[[ -n "$deb" ]] || fail "no brevalo-sprache_*.deb"
info=$(dpkg-deb -I "$deb")
for want in "Package: brevalo-sprache" "Architecture: $(dpkg --print-architecture)" \
  pocketsphinx-en-us espeak-ng-data libpulse0 libespeak-ng1 libpocketsphinx3 libsndfile1 \
  libspeexdsp1 libicu; do
  [[ "$info" == *"$want"* ]] || fail "package metadata lacks $want: $info"
done
contents=$(dpkg-deb -c "$deb")
for want in ./usr/bin/brevalo-sprache ./usr/share/man/man1/brevalo-sprache.1 \
  ./usr/share/applications/de.brevalo.Sprache.desktop; do
  [[ "$contents" == *"$want"* ]] || fail "package lacks $want"
done
echo "package ok: $(basename "$deb")"
