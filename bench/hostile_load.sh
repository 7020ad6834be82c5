#!/bin/sh
# Hostile load on the service (a measurement, not a test); run it in a network namespace of its
# own, since it serves port 3050:
#   unshare -n sh -c 'ip link set lo up; bench/hostile_load.sh [build dir]'
# 1. 3,000 idle sockets and 3,000 slowloris connections against `ulimit -n 1024` for FLOOD_SECONDS
#    (default 30): how long a new client waits for GET / (RECONNECT=1: the flood reopens every
#    socket the service closes).
# 2. 64 concurrent uploads of a 12-megapixel JPEG for UPLOAD_SECONDS (default 60): every answer
#    checked, every stored PNG decoded whole, and GET / timed meanwhile.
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

mkdir -p "$work/flood" "$work/upload/images"
echo '{"Folder": "images"}' > "$work/flood/config.json"
echo '{"Folder": "images", "imgWidth": 800, "imgHeigh": 600}' > "$work/upload/config.json"

echo "== 3,000 idle + 3,000 slowloris sockets, service at ulimit -n 1024"
start "$work/flood" 1024
"$py" "$root/bench/hostile_load.py" flood "${FLOOD_SECONDS:-30}" 3000 3000 ${RECONNECT:+reconnect}
echo "accept back-off lines: $(grep -c 'Accept error' "$work/flood/stderr.log" || true)"
stop

echo "== 64 concurrent 12-megapixel uploads"
"$py" "$root/bench/make_photo.py" 4000 3000 90 "$work/photo.jpg"
start "$work/upload" 16384
"$py" "$root/bench/hostile_load.py" uploads "${UPLOAD_SECONDS:-60}" 64 "$work/photo.jpg" \
  "$work/upload/images"
stop
