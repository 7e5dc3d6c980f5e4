#!/usr/bin/env bash
# Makes the analysis benchmark's folder: N camera-size JPEGs (6000 x 4000,
# 24 MP) from Debian's plasma wallpapers, in bursts of four frames per
# scene (small crops and exposure steps), one second apart within a burst.
#   bench/analysis/make_bench_folder.sh OUT_DIR [N]
set -euo pipefail
out=$1
n=${2:-24}
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert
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
    -modulate $((97 + 2 * k)) -quality 92 -sampling-factor 2x2 "$dst"
  touch -d "@$((t0 + 600 * (i / 4) + k))" "$dst"
done
echo "$out"
