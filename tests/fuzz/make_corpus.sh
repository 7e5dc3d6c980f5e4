#!/usr/bin/env bash
# Writes the image seeds of the fuzz corpus (checked in under corpus/): a few
# small photos with EXIF data in each container the readers know. The JSON
# and request seeds are written by hand.
#   tests/fuzz/make_corpus.sh            # rewrites corpus/exif, corpus/decode and corpus/heif_boxes
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
convert=/usr/bin/convert
# ImageMagick on one thread, as wherever we draw with it: some of its
# operations (noise) draw other pixels at another thread count.
export MAGICK_THREAD_LIMIT=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A 24 x 16 picture with a camera's EXIF fields, stored turned (Orientation 6).
"$convert" -size 12x16 xc:red xc:blue +append "$work/p.png"
"$convert" "$work/p.png" -quality 80 "$work/photo.jpg"
# The PNG seeds carry no time chunks: a rerun makes the same bytes.
"$convert" "$work/p.png" -type TrueColor -define png:exclude-chunks=date,time "PNG24:$work/photo.png"
"$convert" "$work/p.png" -type TrueColor -depth 8 -compress none "$work/photo.tif"
"$convert" "$work/p.png" -define webp:lossless=true "$work/photo.webp"
"$convert" "$work/p.png" "BMP3:$work/photo.bmp"
# Layouts with roads of their own in the decoders: a palette with a
# transparent entry (tRNS), and tiles of 32-bit floating-point samples.
"$convert" "$work/p.png" -transparent red -define png:exclude-chunks=date,time "PNG8:$work/palette_trns.png"
"$convert" "$work/p.png" -type TrueColor -define quantum:format=floating-point -depth 32 \
  -define tiff:tile-geometry=16x16 "$work/float_tiles.tif"
exiftool -q -q -overwrite_original -Orientation#=6 -Make=Fuzzcam -Model="FC 1" \
  -LensModel="24-70 mm" -FocalLength=50 -FNumber=2.8 -ExposureTime=0.004 -ISO=100 \
  -DateTimeOriginal="2024:05:01 09:03:07" \
  "$work/photo.jpg" "$work/photo.png" "$work/photo.tif" "$work/photo.webp"
heif-enc -q 50 "$work/photo.jpg" -o "$work/photo.heic" >/dev/null

rm -rf "$here/corpus/exif" "$here/corpus/decode" "$here/corpus/heif_boxes"
mkdir -p "$here/corpus/exif" "$here/corpus/decode" "$here/corpus/heif_boxes"
for f in jpg png tif webp heic; do cp "$work/photo.$f" "$here/corpus/exif/photo.$f"; done

# fuzz_decode reads a byte picking the extension (decode_fuzz.cpp), then the
# file. A TIFF named .dng goes down the RAW road.
seed() {  # index source name
  { printf "\\x$(printf %02x "$1")"; cat "$2"; } >"$here/corpus/decode/$3"
}
seed 0 "$work/photo.jpg" photo.jpg
seed 1 "$work/photo.png" photo.png
seed 2 "$work/photo.tif" photo.tif
seed 3 "$work/photo.webp" photo.webp
seed 4 "$work/photo.bmp" photo.bmp
seed 5 "$work/photo.heic" photo.heic
seed 6 "$work/photo.tif" photo_tiff.dng
seed 7 "$work/photo.jpg" photo_jpeg.nef
seed 1 "$work/palette_trns.png" palette_trns.png
seed 2 "$work/float_tiles.tif" float_tiles.tif

# fuzz_heif_boxes edits the boxes of whole HEIC files: heif-enc's single
# image, a grid of six tiles, a picture with an alpha image, and one coded
# tile alone (make_heif_files.py puts the grid together).
/usr/bin/python3 "$here/../fixtures/make_heif_files.py" "$work/heif" >/dev/null
cp "$work/photo.heic" "$here/corpus/heif_boxes/photo.heic"
for f in grid photo_alpha tile_0_0; do cp "$work/heif/$f.heic" "$here/corpus/heif_boxes/$f.heic"; done
