#!/usr/bin/env bash
# Makes the analysis benchmark's folder: N camera-size JPEGs (6000 x 4000,
# 24 MP) from Debian's plasma wallpapers, in bursts of four frames per
# scene (small crops and exposure steps), one second apart within a burst.
# The "camera" kind adds sensor-like noise (seeded, so a rerun makes the same
# files): camera JPEGs carry noise and decode slower than smooth wallpapers.
#   bench/analysis/make_bench_folder.sh OUT_DIR [N] [plain|camera]
set -euo pipefail
out=$1
n=${2:-24}
kind=${3:-plain}
case "$kind" in
  plain) noise=() ;;
  camera) noise=(-attenuate 0.4 +noise Gaussian) ;;
  *)
    echo "unknown kind $kind (plain or camera)" >&2
    exit 2
    ;;
esac
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
# ImageMagick on one thread: its noise draws other pixels at another thread
# count, and the files must be the same bytes on every machine.
export MAGICK_THREAD_LIMIT=1
walls=/usr/share/wallpapers
scenes=(ColorfulCups EveningGlow ColdRipple BytheWater Path Grey Kite OneStandsOut Autumn FallenLeaf DarkestHour PastelHills)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t0=1714550400
for ((i = 0; i < n; i++)); do
  dst=$(printf '%s/IMG_%04d.jpg' "$out" "$i")
  [ -f "$dst" ] && continue
  scene=${scenes[$(((i / 4) % ${#scenes[@]}))]}
  base="$work/$scene.miff"
  if [ ! -f "$base" ]; then
    src="$walls/$scene/contents/images/1440x900.jpg"
    [ -f "$src" ] || src="$walls/$scene/contents/images/2560x1600.jpg"
    if [ -f "$src" ]; then
      "$convert" "$src" -resize '6120x4080^' -gravity center -extent 6120x4080 "$base"
    else
      "$convert" -seed "$i" -size 6120x4080 plasma:fractal "$base"
    fi
  fi
  k=$((i % 4))
  "$convert" "$base" -gravity northwest -crop "6000x4000+$((20 * k + 10))+$((15 * k + 10))" +repage \
    -modulate $((97 + 2 * k)) -seed "$i" "${noise[@]}" -quality 92 -sampling-factor 2x2 "$dst.tmp.jpg"
  mv "$dst.tmp.jpg" "$dst"
  touch -d "@$((t0 + 600 * (i / 4) + k))" "$dst"
done
echo "$out"
