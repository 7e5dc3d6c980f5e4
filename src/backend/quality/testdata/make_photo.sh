#!/bin/sh
# Makes a photo-like JPEG for the quality tests and benchmark: a seeded
# fractal sky-and-ground texture with ImageMagick's built-in wizard picture
# and a few hard-edged shapes on top, so that it has smooth areas, fine
# texture, straight edges and a subject. Same seed, same picture.
#   make_photo.sh OUT.jpg WIDTH HEIGHT
set -eu
out=$1
w=$2
h=$3
# The real ImageMagick, not a stand-in earlier on the PATH.
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
# ImageMagick on one thread, as wherever we draw with it: some of its
# operations (noise) draw other pixels at another thread count.
export MAGICK_THREAD_LIMIT=1
"$convert" -seed 7 -size "${w}x${h}" plasma:sienna-skyblue \
  \( logo: -resize "$((w * 6 / 10))x$((h * 8 / 10))" -transparent white \) \
  -gravity center -geometry "+$((w / 10))+$((h / 20))" -composite \
  -fill '#203040' -draw "rectangle $((w / 20)),$((h * 6 / 10)) $((w / 4)),$((h * 9 / 10))" \
  -fill '#f0e8d0' -draw "circle $((w * 8 / 10)),$((h / 5)) $((w * 8 / 10 + w / 16)),$((h / 5))" \
  -stroke '#101010' -strokewidth "$((w / 400 + 1))" \
  -draw "line 0,$((h * 55 / 100)) $((w - 1)),$((h * 57 / 100))" \
  -quality 92 "$out"
