#!/usr/bin/env bash
# Every use of every photo of make_claim_photos.sh through decode_memory_probe,
# one process each: what the decode held at its peak beside what its claim
# said, and their ratio (a claim must not be below what is held).
#   bench/imaging/decode_memory_probe.sh [BUILD_DIR] [PHOTO_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
photos=$(bash "$root/bench/imaging/make_claim_photos.sh" "${2:-$root/build/bench-data/claims}")
probe=$build/bench/imaging/decode_memory_probe
echo "load: $(uptime)"
printf '%-16s %-20s %7s %7s %10s %10s %10s %6s\n' use file width height file_MiB claim_MiB held_MiB claim/held
for use in fitted full_and_fitted display_fitted display_full export export_D preview; do
  for f in "$photos"/*; do
    line=$("$probe" "$use" "$f" 2>/dev/null) || line="$line"
    [ -n "$line" ] || continue
    read -r u name w h size claim peak rest <<<"$line"
    awk -v u="$u" -v n="$name" -v w="$w" -v h="$h" -v s="$size" -v c="$claim" -v p="$peak" -v r="${rest:-}" \
      'BEGIN { m = 1048576; printf "%-16s %-20s %7d %7d %10.1f %10.1f %10.1f %6.2f %s\n", u, n, w, h, s / m, c / m, p / m, (p > 0 ? c / p : 0), r }'
  done
done
echo "load: $(uptime)"
