#!/usr/bin/env bash
# Makes a small photo shoot for the analysis job's tests, from real photos
# (Debian's plasma wallpapers; seeded plasma fractals where they are missing):
#   burst_a/b/c   bursts of one scene with small shifts, crops, exposure
#                 steps and noise, one frame of each of a and b badly blurred
#   single        distinct scenes, minutes apart
#   pair          camera RAW files (a stand-in that holds its preview JPEG,
#                 as cameras embed one) with their same-stem JPEG twins
#   broken.jpg    a file that no decoder reads
# Frames of a burst are one second apart; the scenes are ten minutes apart.
#   make_shoot.sh OUT_DIR [WIDTH]
# Prints nothing; the names are fixed (see the tests that read them).
set -euo pipefail
out=$1
w=${2:-960}
h=$((w * 2 / 3))
convert=/usr/bin/convert          # ImageMagick itself, not a wrapper on PATH
[ -x "$convert" ] || convert=convert
# ImageMagick on one thread: its noise draws other pixels at another thread
# count, and the files must be the same bytes on every machine.
export MAGICK_THREAD_LIMIT=1
walls=/usr/share/wallpapers
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A base scene of the wanted size, 10 % larger than the frame so that the
# frames can be cut from it at small offsets.
base() {  # name seed dst
  local src="$walls/$1/contents/images/1440x900.jpg"
  [ -f "$src" ] || src="$walls/$1/contents/images/2560x1600.jpg"
  local bw=$((w * 11 / 10)) bh=$((h * 11 / 10))
  if [ -f "$src" ]; then
    "$convert" -define jpeg:size="${bw}x${bh}" "$src" -resize "${bw}x${bh}^" -gravity center -extent "${bw}x${bh}" "$3"
  else
    "$convert" -seed "$2" -size "${bw}x${bh}" plasma:fractal \
      \( wizard: -resize "$((bw / 2))x$((bh * 8 / 10))" \) -gravity center -composite "$3"
  fi
}

# One frame: a w x h cut at (dx, dy) from the base, then extra operations.
frame() {  # base dx dy dst [ops...]
  local src=$1 dx=$2 dy=$3 dst=$4
  shift 4
  "$convert" -seed 5 "$src" -gravity northwest -crop "${w}x${h}+${dx}+${dy}" +repage "$@" -quality 90 "$dst"
}

t0=1714550400   # 2024-05-01 08:00:00 UTC
stamp() {  # file seconds-after-t0
  touch -d "@$((t0 + $2))" "$1"
}

burst() {  # prefix first-number scene seed start-seconds blurred-frame count
  local prefix=$1 n=$2 scene=$3 seed=$4 start=$5 blurred=$6 count=$7
  base "$scene" "$seed" "$work/$prefix.miff"
  local offsets=(20 20  26 22  31 19  24 28  18 24  29 30)
  local ops
  for ((i = 0; i < count; i++)); do
    case $i in
      0) ops=() ;;
      1) ops=(-modulate 108) ;;
      2) ops=(-attenuate 0.2 +noise Gaussian) ;;
      3) ops=(-modulate 94) ;;
      4) ops=(-resize 101% -gravity center -extent "${w}x${h}") ;;
      *) ops=(-modulate 103) ;;
    esac
    if [ "$i" -eq "$blurred" ]; then ops=(-blur 0x9); fi
    local name
    name=$(printf '%s_%04d.jpg' "$prefix" $((n + i)))
    frame "$work/$prefix.miff" "${offsets[$((2 * i))]}" "${offsets[$((2 * i + 1))]}" "$out/$name" "${ops[@]}"
    stamp "$out/$name" $((start + i))
  done
}

burst IMG 101 EveningGlow 11 0 5 6
burst IMG 201 ColorfulCups 12 600 0 5
burst DSC 301 ColdRipple 13 1200 -1 4

# Distinct scenes, ten minutes apart, numbered far from each other.
k=0
for scene in BytheWater Autumn DarkestHour Path FallenLeaf Grey Kite OneStandsOut; do
  base "$scene" $((20 + k)) "$work/single$k.miff"
  name=$(printf 'P%d_%04d.jpg' "$k" $((500 + 20 * k)))
  frame "$work/single$k.miff" 20 20 "$out/$name"
  stamp "$out/$name" $((1800 + 600 * k))
  k=$((k + 1))
done

# RAW + JPEG twins: the RAW stand-in is filler bytes around a preview JPEG.
k=0
for scene in PastelHills summer_1am; do
  base "$scene" $((40 + k)) "$work/pair$k.miff"
  stem=$(printf 'CAM_%04d' $((700 + 50 * k)))
  frame "$work/pair$k.miff" 20 20 "$out/$stem.JPG"
  frame "$work/pair$k.miff" 20 20 "$work/preview$k.jpg" -resize 50%
  { head -c 4096 /dev/zero | tr '\0' '\001'; cat "$work/preview$k.jpg"; head -c 4096 /dev/zero | tr '\0' '\002'; } \
    > "$out/$stem.CR2"
  stamp "$out/$stem.JPG" $((7200 + 600 * k))
  stamp "$out/$stem.CR2" $((7200 + 600 * k))
  k=$((k + 1))
done

printf 'this is not a photo\n' > "$out/broken.jpg"
stamp "$out/broken.jpg" 9000
