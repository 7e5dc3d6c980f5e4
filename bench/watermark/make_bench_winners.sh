#!/usr/bin/env bash
# Makes the watermark benchmark's winners: the imaging benchmark's 24 MP
# photos, tagged with a camera, a lens and shooting parameters so that every
# frame draws its texts.
#   bench/watermark/make_bench_winners.sh [output folder]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${1:-$here/../../build/bench-data/watermark}"
"$here/../imaging/make_bench_photos.sh" "$out" >/dev/null
if [ "$(exiftool -s3 -Make "$out/IMG_0004.jpg")" = Canon ]; then
  echo "$out"
  exit 0
fi
exiftool -q -m -overwrite_original -Make=Canon '-Model=Canon EOS R5' \
  '-LensModel=RF24-70mm F2.8 L IS USM' -FNumber=2.8 -ExposureTime=1/250 -ISO=100 \
  -FocalLength=50 '-DateTimeOriginal=2024:05:01 09:03:07' "$out"/*.jpg
echo "$out"
