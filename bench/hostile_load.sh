#!/bin/sh
# Hostile load on the service (a measurement, not a test); run it in a network namespace of its
# own, since it serves port 3050:
#   unshare -n sh -c 'ip link set lo up; bench/hostile_load.sh [build dir]'
# 1. 3,000 idle sockets and 3,000 slowloris connections against `ulimit -n 1024` for FLOOD_SECONDS
#    (default 30): how long a new client waits for GET / (RECONNECT=1: the flood reopens every
#    socket the service closes).
# 2. 64 concurrent uploads of a 12-megapixel JPEG for UPLOAD_SECONDS (default 60): every answer
#    checked, every stored PNG decoded whole, and GET / timed meanwhile.
# 3. 250 uploads trickling one byte every 0.5 s against `ulimit -n 256`: how many of 10 new
#    clients' GET / are answered within 3 s, and whether an upload at 8 KB/s is stored.
# 4. 2,000 connections that send 1 MiB of a request head each and stall: the service's resident
#    memory before and after, and a new client's GET /.
# 5. 40 clients that ask for the display of an 8000 x 8000 image and never read, and 6. 8 uploads
#    of a progressive JPEG of 883 scans: small displays and uploads timed beside them, peak memory,
#    and the time from SIGTERM to exit (bench/hostile_images.py; COMPARE names a second build).
# ONLY=trickle (or heads, flood, uploads, displays, bombs) runs one of them.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
py=/usr/bin/python3  # Debian's python3, where python3-pil installs
work="$(mktemp -d)"
svc=""
trap '[ -z "$svc" ] || kill "$svc" 2>/dev/null || true; rm -rf "$work"' EXIT

start() {  # start <dir> <descriptor limit>
  (cd "$1" && ulimit -n "$2" && exec "$build/imageservice" >"$1/stdout.log" 2>"$1/stderr.log") &
  svc=$!
  for _ in $(seq 100); do
    "$py" -c 'import socket; socket.create_connection(("127.0.0.1", 3050), 0.2).close()' 2>/dev/null \
      && return 0
    sleep 0.05
  done
  echo "the service did not start" >&2
  exit 1
}

stop() {
  kill -TERM "$svc"
  wait "$svc" || true
  svc=""
}

mkdir -p "$work/flood" "$work/upload/images" "$work/trickle/images" "$work/heads"
echo '{"Folder": "images"}' > "$work/flood/config.json"
echo '{"Folder": "images", "imgWidth": 800, "imgHeigh": 600}' > "$work/upload/config.json"
echo '{"Folder": "images", "imgWidth": 800, "imgHeigh": 600}' > "$work/trickle/config.json"
echo '{"Folder": "images"}' > "$work/heads/config.json"
only="${ONLY:-}"

if [ -z "$only" ] || [ "$only" = flood ]; then
  echo "== 3,000 idle + 3,000 slowloris sockets, service at ulimit -n 1024"
  start "$work/flood" 1024
  "$py" "$root/bench/hostile_load.py" flood "${FLOOD_SECONDS:-30}" 3000 3000 ${RECONNECT:+reconnect}
  echo "accept back-off lines: $(grep -c 'Accept error' "$work/flood/stderr.log" || true)"
  stop
fi

if [ -z "$only" ] || [ "$only" = uploads ]; then
  echo "== 64 concurrent 12-megapixel uploads"
  "$py" "$root/bench/make_photo.py" 4000 3000 90 "$work/photo.jpg"
  start "$work/upload" 16384
  "$py" "$root/bench/hostile_load.py" uploads "${UPLOAD_SECONDS:-60}" 64 "$work/photo.jpg" \
    "$work/upload/images"
  stop
fi

if [ -z "$only" ] || [ "$only" = trickle ]; then
  echo "== 250 trickling uploads (1 byte / 0.5 s), service at ulimit -n 256"
  "$py" "$root/bench/make_photo.py" 320 240 90 "$work/small.jpg"
  start "$work/trickle" 256
  "$py" "$root/bench/hostile_load.py" trickle 250 "$work/small.jpg" "$work/trickle/images"
  stop
fi

if [ -z "$only" ] || [ "$only" = heads ]; then
  echo "== 2,000 stalled 1 MiB request heads"
  start "$work/heads" 16384
  "$py" "$root/bench/hostile_load.py" heads 2000 "$svc"
  stop
fi

for row in displays bombs; do
  if [ -z "$only" ] || [ "$only" = "$row" ]; then
    echo "== $row beside small displays and uploads"
    "$py" "$root/bench/hostile_images.py" "$row" "$build" ${COMPARE:+"$COMPARE"}
  fi
done
