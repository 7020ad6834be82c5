#!/bin/sh
# Uploads per second over HTTP at 1, 16 and 64 connections for the 4000 x 3000 JPEG and the
# 2000 x 1500 RGBA PNG: one instance on every core (this build, and a build to compare with),
# one single-core instance per core, and libvips doing whole uploads on every core.
#   bench/throughput.sh [build dir] [build dir to compare with] [seconds per run] [rounds]
# Builds need -DBUILD_BENCH=ON (codecs_bench writes the inputs, vips_requests runs libvips).
# Needs root (network namespaces), ip, taskset, curl, wrk (scripts/install-deps.sh bench).
# CONNECTIONS="16 64" picks the connection counts.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
before=""
if [ -n "${2:-}" ]; then before="$(cd "$2" && pwd)/imageservice"; fi
export SECONDS_PER_RUN="${3:-8}" ROUNDS="${4:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/codecs_bench" --write-inputs "$work" >/dev/null
/usr/bin/python3 "$root/bench/throughput.py" "$build/imageservice" "$before" \
  "$build/bench/vips_requests" "$work/photo.jpg" "$work/alpha.png"
