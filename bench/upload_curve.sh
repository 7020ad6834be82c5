#!/bin/sh
# Upload time against image size: JPEGs of 1, 4, 12, 48 and 100 megapixels uploaded one at a
# time over HTTP, with this build and, when given, a build to compare with.
#   bench/upload_curve.sh [build dir] [build dir to compare with] [uploads per point] [rounds]
# Needs root (network namespaces), ip, taskset, curl, python3 with PIL.
# MEGAPIXELS="1 4 12" picks the sizes.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
set -- "$build" "${2:-}" "${3:-5}" "${4:-2}"
sides="after=$build/imageservice"
if [ -n "$2" ]; then sides="$sides before=$(cd "$2" && pwd)/imageservice"; fi
export UPLOADS="$3" ROUNDS="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2086
/usr/bin/python3 "$root/bench/upload_curve.py" "$work" $sides
