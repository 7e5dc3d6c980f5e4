#!/usr/bin/env bash
# What HEIF decodes hold beside what the HEIF check claims for them: makes the
# legal photos of tests/fixtures/make_heif_files.py and its --probe pictures
# (in build/bench-data/heif-claims, once for each version of the script) and
# runs heif_claim_probe on them three times, with the machine's load before
# and after.
#   bench/imaging/heif_claim_probe.sh [BUILD_DIR]      (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
data=$root/build/bench-data/heif-claims
probe=$build/bench/imaging/heif_claim_probe
[ -x "$probe" ] || { echo "missing $probe: build the tree first" >&2; exit 1; }
# Made again whenever the fixture script changed.
script=$root/tests/fixtures/make_heif_files.py
made=$(sha256sum "$script" | cut -d' ' -f1)
if [ "$(cat "$data/.made" 2>/dev/null)" != "$made" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  /usr/bin/python3 "$script" "$data" --probe >/dev/null
  echo "$made" >"$data/.made"
fi
files=()
for name in grid_151mp grid_48mp_256 camera_100mp_10bit grid_10752_10bit grid_10752_12bit \
  phone_48mp_10bit coded_8bit_420 coded_8bit_444 coded_10bit_420 coded_10bit_444 \
  coded_12bit_420 coded_12bit_444 coded_8bit_alpha coded_10bit_alpha; do
  files+=("$data/$name.heic")
done
files+=("$data/av1_12bit.heif")
for name in tiles_1024 tiles_4096 tiles_16384 tiles_1024_32_extents tiles_4096_32_extents; do
  files+=("$data/$name.heic")
done
echo "before: $(uptime)"
for run in 1 2 3; do
  echo "== run $run"
  "$probe" "${files[@]}"
done
echo "after: $(uptime)"
