#!/bin/sh
# Display and upload throughput over HTTP with wrk, and the service's peak resident memory.
#   bench/http_images.sh [build dir] [seconds]
# Display: GET of a 1-megapixel JPEG at 16 connections, and of the 4000 x 3000 JPEG (quality
# 90, 4:2:0) by one client. Uploads: POST of that JPEG with 1 and with 16 concurrent clients,
# resized to 800 wide. One client's runs print latency percentiles: their 50% line is the
# median, to set beside the codecs benchmark's in-process display and chain.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
seconds="${2:-10}"
work="$(mktemp -d)"
trap 'kill $svc 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/images"
/usr/bin/python3 "$root/bench/make_photo.py" 1000 1000 90 "$work/images/mp1.jpg"
# The codecs benchmark's own input when it is built, so both measure the same file.
if [ -x "$build/bench/codecs_bench" ]; then
  "$build/bench/codecs_bench" --write-inputs "$work" >/dev/null
else
  /usr/bin/python3 "$root/bench/make_photo.py" 4000 3000 90 "$work/photo.jpg"
fi
# Display reads from the folder that uploads go to.
cp "$work/photo.jpg" "$work/images/photo.jpg"
echo '{"Folder": "images", "imgWidth": 800}' > "$work/config.json"

(cd "$work" && exec "$build/imageservice" >"$work/stdout.log" 2>"$work/stderr.log") &
svc=$!
sleep 1
curl -sf -o /dev/null http://127.0.0.1:3050/images/mp1.jpg
curl -sf http://127.0.0.1:3050/images/photo.jpg | head -c 2 | od -An -tx1 | grep -q "ff d8"
curl -sf -F "file=@$work/photo.jpg" http://127.0.0.1:3050/image

echo "== display of a 1-megapixel JPEG, 16 connections"
wrk -t4 -c16 -d"${seconds}s" http://127.0.0.1:3050/images/mp1.jpg
echo "== display of the 4000x3000 JPEG, 1 client"
wrk -t1 -c1 -d"${seconds}s" --latency http://127.0.0.1:3050/images/photo.jpg
echo "== upload of a 4000x3000 JPEG, 1 client"
UPLOAD_FILE="$work/photo.jpg" wrk -t1 -c1 -d"${seconds}s" --latency -s "$root/bench/upload.lua" http://127.0.0.1:3050/image
echo "== upload of a 4000x3000 JPEG, 16 clients"
UPLOAD_FILE="$work/photo.jpg" wrk -t4 -c16 -d"${seconds}s" -s "$root/bench/upload.lua" http://127.0.0.1:3050/image
echo "== peak resident memory of the service"
grep -E "VmHWM|VmRSS" /proc/$svc/status
echo "input $(stat -c %s "$work/photo.jpg") bytes; decoded 4:2:0 planes $((4000 * 3000 * 3 / 2)) bytes"
grep -c "url: " "$work/stdout.log" >/dev/null 2>&1 || true
grep -v '^127.0.0.1:' "$work/stdout.log" | tail -3
