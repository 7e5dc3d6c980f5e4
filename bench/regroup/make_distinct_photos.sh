#!/usr/bin/env bash
# Makes a folder of N distinct photos for the regroup bench: small JPEGs
# (800 x 600), each a seeded plasma fractal of its own (no two alike, so the
# grouping makes a group of one of each), named IMG_00001.JPG on and taken
# SPACING seconds apart (90 by default) from 08:00 UTC on 2024-05-01; the
# capture times are the file times, which the fast analysis reads. Photo i
# is the same in every folder made, so the folder of 1,500 holds the first
# 1,500 photos of the folder of 6,000; a rerun skips the photos already there.
#   bench/regroup/make_distinct_photos.sh OUT_DIR [N] [SPACING] [JOBS]
set -euo pipefail
out=$1
n=${2:-6000}
spacing=${3:-90}
jobs=${4:-4}
convert=/usr/bin/convert # ImageMagick itself, not a wrapper on PATH
[ -x "$convert" ] || convert=convert
# ImageMagick on one thread, as wherever we draw with it: some of its
# operations (noise) draw other pixels at another thread count.
export MAGICK_THREAD_LIMIT=1
mkdir -p "$out"
# The bench moves the photos into winners/ and back: what a stopped run left
# there is brought back rather than made again.
shopt -s nullglob
for f in "$out"/winners/IMG_*.JPG "$out"/losers/IMG_*.JPG; do
  [ -e "$out/${f##*/}" ] || mv "$f" "$out/"
done
shopt -u nullglob

# Fifty photos a process: starting ImageMagick costs more than one small photo.
batch() { # first last
  local first=$1 last=$2 t0=1714550400 args=() i name
  for ((i = first; i <= last; i++)); do
    name=$(printf '%s/IMG_%05d.JPG' "$out" "$i")
    args+=('(' -seed "$i" -size 200x150 plasma:fractal -resize '800x600!' -quality 90
      -write "$name.tmp.jpg" +delete ')')
  done
  "$convert" -size 1x1 xc:none "${args[@]}" null:
  for ((i = first; i <= last; i++)); do
    name=$(printf '%s/IMG_%05d.JPG' "$out" "$i")
    mv "$name.tmp.jpg" "$name"
    touch -d "@$((t0 + spacing * (i - 1)))" "$name"
  done
}
export -f batch
export convert out spacing
for ((first = 1; first <= n; first += 50)); do
  last=$((first + 49 > n ? n : first + 49))
  [ -f "$(printf '%s/IMG_%05d.JPG' "$out" "$last")" ] && continue
  echo "$first $last"
done | xargs -r -P "$jobs" -L 1 bash -c 'batch "$@"' _
echo "$out"
