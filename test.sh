#!/bin/sh
# Installs what is missing, builds, and runs every test: unit and end-to-end tests, then
# (scripts/hardening.sh) the same under AddressSanitizer and UndefinedBehaviorSanitizer, the unit
# tests without SIMD, and a short run of every fuzz target. One line per step as it goes; at the
# end what failed, then a summary.
set -u
cd "$(dirname "$0")"
scripts/install-deps.sh build test || exit 1
TEST_LOGS=build/test-logs
. scripts/test-lib.sh
check_port
start_logs

if step "build (Release, folder build)" "$TEST_LOGS/build.log" sh -c \
  "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON && cmake --build build -j$jobs"; then
  run_ctest tests build "unit and end-to-end tests"
else
  echo "unit       FAILED  not run: the build failed" >>"$TEST_LOGS/summary"
  echo "e2e        FAILED  not run: the build failed" >>"$TEST_LOGS/summary"
fi

HARDENING_IN_TEST_RUN=1 TEST_LOGS=$TEST_LOGS scripts/hardening.sh 30
finish
