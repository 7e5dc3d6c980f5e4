#!/usr/bin/env bash
# Makes the photos whose decodes the memory probe measures: one 24 MP
# picture (6000 x 4000) in every layout a decoder treats differently
# (baseline and progressive JPEG, 8- and 16-bit PNG, BMP, lossy and
# lossless WebP, TIFF in strips, in one strip, in tiles, 16-bit and
# floating-point, a CFA DNG that LibRaw develops) and the flat
# 13300 x 13300 PNG of about half a megabyte that decodes to 530 MB.
#   bench/imaging/make_claim_photos.sh [output folder]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out="${1:-$root/build/bench-data/claims}"
convert=/usr/bin/convert   # ImageMagick itself, not a wrapper earlier on PATH
python=/usr/bin/python3
# One thread: the plasma's pixels are drawn in another order on another
# thread count, and the files must be the same bytes on every machine.
export MAGICK_THREAD_LIMIT=1
im() { "$convert" -limit thread 1 "$@"; }
mkdir -p "$out"
base="$out/.base.miff"
[ -f "$base" ] || im -seed 7 -size 6000x4000 plasma:fractal -blur 0x2 "$base"
# Each output is written under a temporary name whose format ImageMagick is
# told, then renamed.
put() {
  local name=$1 format=$2
  shift 2
  if [ ! -f "$out/$name" ]; then
    im "$base" "$@" "$format:$out/$name.tmp"
    mv "$out/$name.tmp" "$out/$name"
  fi
}
put baseline_420.jpg JPEG -quality 92 -sampling-factor 2x2
put progressive_420.jpg JPEG -quality 92 -sampling-factor 2x2 -interlace JPEG
put progressive_444.jpg JPEG -quality 92 -sampling-factor 1x1 -interlace JPEG
put rgb8.png PNG24
put rgb16.png PNG48
put rgb.bmp BMP3
put lossy.webp WEBP -quality 90
put lossless.webp WEBP -define webp:lossless=true
put strips.tiff TIFF -depth 8 -compress lzw -define tiff:rows-per-strip=16
put one_strip.tiff TIFF -depth 8 -compress none -define tiff:rows-per-strip=4000
put tiled.tiff TIFF -depth 8 -compress lzw -define tiff:tile-geometry=256x256
put rgb16.tiff TIFF -depth 16 -compress lzw -define tiff:rows-per-strip=16
put float32.tiff TIFF -depth 32 -define quantum:format=floating-point -compress lzw \
  -define tiff:rows-per-strip=16
[ -f "$out/flat_13300.png" ] || "$python" "$root/tests/fixtures/make_flat_png.py" "$out/flat_13300.png" 13300 13300
[ -f "$out/sensor.dng" ] || "$python" "$root/tests/fixtures/make_ramp_dng.py" "$out/sensor.dng" 6000 4000
echo "$out"
