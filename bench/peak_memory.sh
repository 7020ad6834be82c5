#!/bin/sh
# Peak resident memory of one upload chain (decode, resize to 800 wide, PNG) on the 4000x3000
# JPEG, beside the decoded image's bytes; libvips's chain in the same binary for comparison.
#   bench/peak_memory.sh [build dir] [runs]
# Each figure is the median of `runs` processes (default 3). Prefix with `taskset -c 0` for
# one thread.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-bench}" && pwd)"
runs="${2:-3}"
bin="$build/bench/codecs_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$bin" --write-inputs "$work" > /dev/null
jpeg="$work/photo.jpg"

# Median "Maximum resident set size" in KiB over $runs runs of the binary with the given mode.
peak_kib() {
  i=0
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -v "$bin" "$@" 2>&1 >/dev/null | awk '/Maximum resident set size/ { print $NF }'
    i=$((i + 1))
  done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

baseline=$(peak_kib --noop)
ours=$(peak_kib --chain-once "$jpeg")
vips=$(peak_kib --chain-once-vips "$jpeg")
input=$(wc -c < "$jpeg")
# 4:2:0 YCbCr: a full-size luma plane and two quarter-size chroma planes.
decoded=$((4000 * 3000 * 3 / 2))

awk -v base="$baseline" -v ours="$ours" -v vips="$vips" -v input="$input" -v dec="$decoded" '
function mb(bytes) { return sprintf("%.1f MB", bytes / 1e6) }
BEGIN {
  printf "input JPEG             %s\n", mb(input)
  printf "decoded image (4:2:0)  %s\n", mb(dec)
  printf "baseline RSS (--noop)  %s\n", mb(base * 1024)
  printf "chain peak RSS, ours   %s   (RSS - baseline - input) / decoded = %.2f\n",
         mb(ours * 1024), (ours * 1024 - base * 1024 - input) / dec
  printf "chain peak RSS, vips   %s   (RSS - baseline - input) / decoded = %.2f\n",
         mb(vips * 1024), (vips * 1024 - base * 1024 - input) / dec
}'
