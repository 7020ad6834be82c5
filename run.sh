#!/bin/sh
# Installs what is missing, builds, and starts the service from run/ (config.json, images/).
set -e
cd "$(dirname "$0")"
scripts/install-deps.sh build run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target imageservice
cd run
exec ../build/imageservice
