#!/bin/sh
# Installs with apt-get whatever of the named package groups is missing (Debian 12).
#   scripts/install-deps.sh build|test|scaleout|bench|fuzz ...
set -e
build="g++ cmake make pkg-config libboost-dev libjpeg62-turbo-dev libdeflate-dev nlohmann-json3-dev zlib1g-dev"
test="libgtest-dev libpng-dev python3 python3-pil curl iproute2"
scaleout="nginx iproute2 python3 python3-pil"
bench="libbenchmark-dev libvips-dev wrk nginx iproute2 util-linux"
fuzz="clang libclang-rt-14-dev llvm"
want=""
for group in "$@"; do
  eval "want=\"\$want \$$group\""
done
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
