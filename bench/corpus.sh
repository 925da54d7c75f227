#!/bin/sh
# Builds the benchmark corpus: real photos and artwork from Debian's
# mate-backgrounds package (JPEG, 1680x1050 to 5640x3172, 4:4:4/4:2:2/4:2:0,
# Q85-Q100, five of them progressive).
# usage: corpus.sh DIR        -> DIR holds the 16 JPEGs (about 32 MB)
#        corpus.sh --big DIR  -> DIR holds one 100-megapixel baseline JPEG,
#                                big.jpg, and nothing else
# The package is downloaded once into DIR/../cache; a DIR already filled is
# left as it is.
set -eu
big=0; [ "${1:-}" = "--big" ] && { big=1; shift; }
dir=${1:?usage: corpus.sh [--big] DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cache=$(dirname "$dir")/cache
mkdir -p "$cache"
if ! ls "$cache"/mate-backgrounds_*.deb >/dev/null 2>&1; then
  (cd "$cache" && apt-get download mate-backgrounds >/dev/null 2>&1) || {
    echo "corpus.sh: apt-get download mate-backgrounds failed (run apt-get update?)" >&2; exit 1; }
fi
unpack() {  # the package's JPEGs into $1
  pkg=$(mktemp -d)
  dpkg -x "$cache"/mate-backgrounds_*.deb "$pkg"
  find "$pkg" -name '*.jpg' -exec cp {} "$1"/ \;
  rm -rf "$pkg"
}
if [ $big = 0 ]; then
  [ "$(ls "$dir"/*.jpg 2>/dev/null | wc -l)" -ge 16 ] || unpack "$dir"
elif [ ! -f "$dir/big.jpg" ]; then
  command -v convert >/dev/null || { echo "corpus.sh: --big needs imagemagick" >&2; exit 1; }
  work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
  unpack "$work"
  # Debian's ImageMagick policy caps the pixel cache below what a 100-MP
  # image needs; a policy file of our own, found first, raises the caps.
  cat > "$work/policy.xml" <<'XML'
<policymap>
  <policy domain="resource" name="memory" value="4GiB"/>
  <policy domain="resource" name="map" value="4GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="disk" value="8GiB"/>
</policymap>
XML
  # 12000 x 8400 = 100.8 MP, made from a real photo so that it compresses
  # like one; baseline (-interlace none, whatever the photo is), the case
  # where a streaming resizer needs no full-size buffer.
  MAGICK_CONFIGURE_PATH=$work convert "$work/Elephants_5640x3172.jpg" \
    -resize 12000x8400! -interlace none -quality 90 "$dir/big.tmp.jpg"
  mv "$dir/big.tmp.jpg" "$dir/big.jpg"
fi
