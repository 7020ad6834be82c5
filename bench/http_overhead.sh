#!/bin/sh
# What HTTP adds to the 4000 x 3000 photo's display and upload, measured in pairs: each round
# runs our in-process display and upload chain (codecs benchmark) and, right after, the same
# work over HTTP by one wrk client, so both halves of a pair see the same machine. Prints every
# round and the medians of the per-round ratios, against the bare in-process work and against it
# with the file work of the handlers (the read of the displayed file, the store of the PNG), and
# the milliseconds HTTP adds to the latter.
# Listens on port 3050, so run it in a network namespace of its own:
#   unshare -n sh -c 'ip link set lo up; bench/http_overhead.sh [build dir] [rounds] [seconds]'
# The build needs -DBUILD_BENCH=ON (for bench/codecs_bench).
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
rounds="${2:-10}"
seconds="${3:-2}"
work="$(mktemp -d)"
svc=""
trap '[ -z "$svc" ] || kill $svc 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/images"
"$build/bench/codecs_bench" --write-inputs "$work" >/dev/null
cp "$work/photo.jpg" "$work/images/photo.jpg"
echo '{"Folder": "images", "imgWidth": 800}' > "$work/config.json"
(cd "$work" && exec "$build/imageservice" >/dev/null 2>"$work/stderr.log") &
svc=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null http://127.0.0.1:3050/ && break
  sleep 0.05
done
/usr/bin/python3 "$root/bench/http_overhead.py" "$build/bench/codecs_bench" "$work" "$rounds" "$seconds"
