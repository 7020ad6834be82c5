#!/bin/sh
# Installs what is missing, builds everything and runs every test (unit and end-to-end).
set -e
cd "$(dirname "$0")"
scripts/install-deps.sh build test
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)"
