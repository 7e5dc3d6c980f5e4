#!/usr/bin/env bash
# Makes the benchmark's photos: real wallpaper photos from Debian's
# plasma-workspace-wallpapers, enlarged to 6000x4000 (24 MP) and saved as
# camera-like JPEGs; one of them tagged EXIF Orientation 6 (a portrait shot).
#   bench/imaging/make_bench_photos.sh [output folder]
set -euo pipefail
out="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/bench-data/imaging}"
src=/usr/share/wallpapers
convert_bin=/usr/bin/convert   # ImageMagick itself, not a wrapper earlier on PATH
# ImageMagick on one thread, as wherever we draw with it: some of its
# operations (noise) draw other pixels at another thread count.
export MAGICK_THREAD_LIMIT=1
mkdir -p "$out"
n=0
for name in Autumn ColdRipple ColorfulCups FallenLeaf Path; do
  in="$src/$name/contents/images/2560x1600.jpg"
  if [ ! -f "$in" ]; then
    echo "missing $in: install plasma-workspace-wallpapers (scripts/setup)" >&2
    exit 1
  fi
  dst="$out/$(printf 'IMG_%04d.jpg' "$n")"
  if [ ! -f "$dst" ]; then
    "$convert_bin" "$in" -resize '6000x4000!' -quality 92 -sampling-factor 2x1 "$dst"
  fi
  n=$((n + 1))
done
portrait="$out/IMG_0000.jpg"
exiftool -q -overwrite_original -n -Orientation=6 "$portrait"
echo "$out"
