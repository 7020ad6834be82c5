#!/bin/sh
# Hostile multipart uploads: boundary bombs beside GET / on other connections, and stalled 31 MiB
# uploads against the service's RSS. A second binary (PEER_BIN, e.g. an earlier build) is
# measured in the same run for comparison. Listens on port 3050, so run it in a network namespace
# of its own:  unshare -n sh -c 'ip link set lo up; bench/hostile_forms.sh [build dir]'
#   STALLED="64 128" counts of stalled uploads; ROUNDS, SECONDS, BOMB_TIMEOUT for the bombs.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
svc=""
trap '[ -z "$svc" ] || kill -9 $svc 2>/dev/null || true; rm -rf "$work"' EXIT

start() {  # binary
  rm -rf "$work/svc" && mkdir -p "$work/svc/images" "$work/svc/tmp"
  echo '{"Folder": "images"}' > "$work/svc/config.json"
  (cd "$work/svc" && TMPDIR="$work/svc/tmp" exec "$1" >/dev/null 2>&1) &
  svc=$!
  for _ in $(seq 100); do
    python3 -c 'import socket; socket.create_connection(("127.0.0.1", 3050), timeout=0.2)' 2>/dev/null && return
    sleep 0.05
  done
  echo "service did not start" >&2
  exit 1
}

stop() {
  kill -9 "$svc" 2>/dev/null || true
  wait "$svc" 2>/dev/null || true
  svc=""
}

for bin in "$build/imageservice" ${PEER_BIN:+"$PEER_BIN"}; do
  label="$(basename "$(dirname "$(dirname "$bin")")")/$(basename "$(dirname "$bin")")"
  for phase in bombs ${STALLED:-64 128}; do
    start "$bin"
    python3 "$root/bench/hostile_forms.py" "$label" "$svc" "$work/svc/tmp" "$phase"
    stop
  done
done
