#!/bin/sh
# Installs with apt-get whatever of the named package groups is missing (Debian 12).
#   scripts/install-deps.sh build|run|test|scaleout|bench|fuzz ...
# apt-get's whole output goes to $DEPS_LOG (default build/install-deps.log); the terminal gets a
# line before and a line after. Without root, sudo is used; with neither, the missing packages
# are named and the script exits with status 1.
set -e
cd "$(dirname "$0")/.."
build="g++ cmake make pkg-config libboost-dev libjpeg62-turbo-dev libdeflate-dev nlohmann-json3-dev zlib1g-dev"
# What the README's first examples use beside the service.
run="curl"
test="libgtest-dev libpng-dev python3 python3-pil curl iproute2"
scaleout="nginx iproute2 python3 python3-pil"
bench="libbenchmark-dev libvips-dev wrk nginx iproute2 util-linux"
fuzz="clang libclang-rt-14-dev llvm"
want=""
for group in "$@"; do
  case "$group" in
  build | run | test | scaleout | bench | fuzz) eval "want=\"\$want \$$group\"" ;;
  *)
    echo "install-deps.sh: unknown group $group (build, run, test, scaleout, bench, fuzz)" >&2
    exit 2
    ;;
  esac
done
missing=""
for p in $want; do
  case " $missing " in *" $p "*) continue ;; esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
missing=${missing# }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps.sh: missing Debian packages: $missing" >&2
    echo "install-deps.sh: not root and no sudo: as root run  apt-get install $missing  then try again" >&2
    exit 1
  fi
  sudo="sudo"
fi

log=${DEPS_LOG:-build/install-deps.log}
mkdir -p "$(dirname "$log")"
echo "installing $missing (apt-get's output: $log)"
if ! { $sudo apt-get update && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y \
  --no-install-recommends $missing; } >"$log" 2>&1 </dev/null; then
  tail -n 5 "$log" >&2
  echo "install-deps.sh: apt-get failed; the whole output is in $log" >&2
  exit 1
fi
echo "installed $missing"
