#!/usr/bin/env bash
# Makes a day's shoot for the grouping bench: N small JPEGs (800 x 600) in
# bursts of five frames one second apart, a burst every SPACING seconds (30
# by default) from 08:00 UTC (6,000 photos: ten hours), numbered
# IMG_00001.JPG on. The photographer stays at a venue (one of Debian's plasma
# wallpapers; seeded plasma fractals where fewer than 12 are there) for
# twenty bursts, framing each burst anew (crop, zoom, colour), and comes back
# to the same venues during the day, which then look alike but differ in
# their details; the frames of a burst differ by small shifts and exposure
# steps. The capture times are the file times (what the
# fast analysis reads). A rerun with the same N and SPACING makes the same
# files and skips those already there.
#   bench/grouping/make_day_shoot.sh OUT_DIR [N] [SPACING] [JOBS]
set -euo pipefail
out=$1
n=${2:-6000}
spacing=${3:-30}
jobs=${4:-4}
convert=/usr/bin/convert # ImageMagick itself, not a wrapper on PATH
[ -x "$convert" ] || convert=convert
# ImageMagick on one thread: its noise draws other pixels at another thread
# count, and the files must be the same bytes on every machine.
export MAGICK_THREAD_LIMIT=1
walls=/usr/share/wallpapers
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The venues' pictures: each wallpaper's 1440 x 900 one, else its smallest.
sources=()
for images in "$walls"/*/contents/images; do
  [ -d "$images" ] || continue
  src=$(ls "$images"/1440x900.* 2>/dev/null | head -n 1 || true)
  [ -n "$src" ] || src="$images/$(ls -Sr "$images" | head -n 1)"
  sources+=("$src")
done
while [ "${#sources[@]}" -lt 12 ]; do sources+=("plasma:${#sources[@]}"); done

# Every burst's parameters from one seeded generator.
RANDOM=41
list="$work/bursts"
: >"$list"
declare -A venues=() visits=()
venue=0
for ((b = 0; 5 * b < n; b++)); do
  visit=$((b / 20))
  if ((b % 20 == 0)); then venue=$((RANDOM % ${#sources[@]})); fi
  zoom=$((100 + RANDOM % 46)) # the framing covers 800..1160 pixels of the venue's width
  cw=$((800 * zoom / 100))
  ch=$((600 * zoom / 100))
  ox=$((RANDOM % (1200 - cw + 1)))
  oy=$((RANDOM % (900 - ch + 1)))
  bri=$((90 + RANDOM % 21))
  sat=$((85 + RANDOM % 31))
  hue=$((96 + RANDOM % 9))
  first=$((5 * b + 1))
  count=$((n - 5 * b < 5 ? n - 5 * b : 5))
  last=$(printf '%s/IMG_%05d.JPG' "$out" $((first + count - 1)))
  [ -f "$last" ] && continue
  venues[$venue]=1
  visits[$visit]=$venue
  echo "$work/visit$visit.miff $first $count $((spacing * b)) $cw $ch $ox $oy $bri $sat $hue" >>"$list"
done

# The venues the missing bursts need, at 1200 x 900, then each visit's own
# marks over its venue, on JOBS processes. A fine grain and 400 small dark
# and light squares give the smooth paintings the texture of a camera's
# photos, repeated details included: the photos of one visit share them and
# match, while a later visit of the same venue looks alike (close hashes)
# and finds many look-alike corners, but no geometry that fits them (as a
# tiled floor does when the photographer comes back hours later).
venue() { # source destination
  case $1 in
    plasma:*) "$convert" -seed "${1#plasma:}" -size 1200x900 plasma:fractal "$2" ;;
    *) "$convert" -quiet "$1" -resize '1200x900^' -gravity center -extent 1200x900 "$2" ;;
  esac
}
grain() { # venue seed destination
  local marks=() i x y
  RANDOM=$2
  for ((i = 0; i < 400; i++)); do
    x=$((RANDOM % 1190))
    y=$((RANDOM % 890))
    marks+=(-fill "gray$((RANDOM % 2 * 90 + 5))" -draw "rectangle $x,$y $((x + 7)),$((y + 7))")
  done
  "$convert" "$1" -seed "$2" -attenuate 0.6 +noise Gaussian "${marks[@]}" "$3"
}
export -f venue grain
export convert
for v in "${!venues[@]}"; do echo "${sources[$v]} $work/venue$v.miff"; done |
  xargs -r -P "$jobs" -L 1 bash -c 'venue "$@"' _
for k in "${!visits[@]}"; do echo "$work/venue${visits[$k]}.miff $k $work/visit$k.miff"; done |
  xargs -r -P "$jobs" -L 1 bash -c 'grain "$@"' _

# One burst: a framing of its venue, then its frames (five, fewer at the
# end of the shoot) cut from it.
burst() { # venue first-number frames seconds-after-08:00 crop-w crop-h x y brightness saturation hue
  local base=$1 first=$2 count=$3 start=$4 cw=$5 ch=$6 ox=$7 oy=$8 bri=$9 sat=${10} hue=${11}
  local t0=1714550400 args=() names=() i name
  local shifts=(0 0 3 2 6 1 2 5 8 4)
  local levels=(100 103 97 101 99)
  for ((i = 0; i < count; i++)); do
    name=$(printf '%s/IMG_%05d.JPG' "$out" $((first + i)))
    names+=("$name")
    args+=('(' mpr:frame -gravity northwest -crop "800x600+${shifts[$((2 * i))]}+${shifts[$((2 * i + 1))]}"
      +repage -modulate "${levels[$i]}" -quality 90 -write "$name.tmp.jpg" +delete ')')
  done
  args+=(mpr:frame) # something for null: to take
  "$convert" "$base" -gravity northwest -crop "${cw}x${ch}+${ox}+${oy}" +repage -resize '816x612!' \
    -modulate "$bri,$sat,$hue" -write mpr:frame +delete "${args[@]}" null:
  for ((i = 0; i < count; i++)); do
    mv "${names[$i]}.tmp.jpg" "${names[$i]}"
    touch -d "@$((t0 + start + i))" "${names[$i]}"
  done
}
export -f burst
export out
xargs -r -P "$jobs" -L 1 bash -c 'burst "$@"' _ <"$list"
echo "$out"
