#!/bin/sh
# Builds the second corpus, kept aside: a check that what the benchmark's
# corpus shows holds on other files, not a set to tune for. The JPEG
# wallpapers of Debian's plasma-workspace-wallpapers and ukui-wallpapers
# packages (1280x800 to 5120x2880, baseline and progressive), each distinct
# picture once (the packages install one file under several names).
# usage: second_corpus.sh DIR -> DIR holds the JPEGs
# The packages are downloaded once into DIR/../cache (not installed); a DIR
# already filled is left as it is.
set -eu
dir=${1:?usage: second_corpus.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -n "$(ls "$dir"/*.jpg 2>/dev/null)" ] && exit 0
cache=$(dirname "$dir")/cache
mkdir -p "$cache"
for p in plasma-workspace-wallpapers ukui-wallpapers; do
  ls "$cache"/${p}_*.deb >/dev/null 2>&1 && continue
  (cd "$cache" && apt-get download $p >/dev/null 2>&1) || {
    echo "second_corpus.sh: apt-get download $p failed (run apt-get update?)" >&2; exit 1; }
done
pkg=$(mktemp -d); trap 'rm -rf "$pkg"' EXIT
for deb in "$cache"/plasma-workspace-wallpapers_*.deb "$cache"/ukui-wallpapers_*.deb; do dpkg -x "$deb" "$pkg"; done
# Named after the wallpaper and the size in its path; previews left out.
find "$pkg" -type f \( -name '*.jpg' -o -name '*.jpeg' \) ! -name 'screenshot.*' | sort | while read -r f; do
  sum=$(md5sum < "$f" | cut -c1-32)
  [ -e "$pkg/seen-$sum" ] && continue
  : > "$pkg/seen-$sum"
  case $f in
    */wallpapers/*) name=$(echo "$f" | sed 's|.*/wallpapers/\([^/]*\)/.*/\([^/]*\)$|\1_\2|') ;;
    *) name=$(basename "$f") ;;
  esac
  cp "$f" "$dir/$name"
done
