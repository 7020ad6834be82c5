#!/bin/sh
# Uploads per second through nginx with 1, 2 and 3 instances on this host, each instance pinned to
# its own third of the cores; and GET / through nginx beside a direct connection to an instance.
#   bench/scaleout_bench.sh [build dir] [seconds per run] [rounds]
# Needs root (network namespaces), ip, taskset, nginx, wrk and python3 with PIL
# (scripts/install-deps.sh bench). Runs in a network and mount namespace of its own.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
export IMAGESERVICE_BIN="$build/imageservice" SECONDS_PER_RUN="${2:-10}" ROUNDS="${3:-3}"
python=$([ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)
exec unshare -n -m sh -c 'ip link set lo up && exec "$0" "$1"' "$python" "$root/bench/scaleout_bench.py"
