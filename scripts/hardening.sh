#!/bin/sh
# The service and its tests under AddressSanitizer and UndefinedBehaviorSanitizer (built in
# build-sanitize), the base and http unit tests and the end-to-end tests under ThreadSanitizer
# (build-tsan, clang), the unit tests of the scalar build (build-scalar), then every fuzz target
# for a short time over its seeds (scripts/fuzz.sh).
#   scripts/hardening.sh [seconds per fuzz target, default 30]
set -u
cd "$(dirname "$0")/.."
seconds=${1:-30}
if [ -z "${HARDENING_IN_TEST_RUN:-}" ]; then
  scripts/install-deps.sh build test || exit 1
  TEST_LOGS=build-sanitize/test-logs
  . scripts/test-lib.sh
  check_port
  start_logs
else
  . scripts/test-lib.sh
fi

if step "sanitizer build (folder build-sanitize)" "$TEST_LOGS/sanitize-build.log" sh -c \
  "cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON -DSANITIZE=ON && cmake --build build-sanitize -j$jobs"; then
  # Every report ends its process with a failure; these make it say where the fault came from.
  export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_ctest sanitizer build-sanitize "the same tests under the sanitizers"
  unset ASAN_OPTIONS UBSAN_OPTIONS
else
  echo "sanitizer  FAILED  not run: the build failed" >>"$TEST_LOGS/summary"
fi

# ThreadSanitizer with clang (build-tsan): the base and http unit tests, whose threads share the
# state, the image tests of work shared among threads, and the end-to-end tests; the other image
# tests are single-threaded pixel work and not built.
# The clang build also checks the thread-safety annotations (and runs the checks of that check).
if step "thread sanitizer build (folder build-tsan)" "$TEST_LOGS/tsan-build.log" sh -c \
  "scripts/install-deps.sh fuzz && cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTS=ON -DSANITIZE=thread && cmake --build build-tsan -j$jobs --target thread_sanitized"; then
  # A report fails its test at exit (unit tests) or through the e2e harness, which reads the
  # service's standard error; every report of a run is printed, not just the first.
  export TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
  run_ctest tsan build-tsan "base, http and e2e tests under TSan" -E '_NOT_BUILT$|^scaleout$'
  unset TSAN_OPTIONS
else
  echo "tsan       FAILED  not run: the build failed" >>"$TEST_LOGS/summary"
fi

# The image code without SIMD, as it builds where there is no SSE2: the unit tests must give the
# same results on the scalar paths.
if step "scalar build (folder build-scalar)" "$TEST_LOGS/scalar-build.log" sh -c \
  "cmake -S . -B build-scalar -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=ON -DSCALAR_ONLY=ON && cmake --build build-scalar -j$jobs"; then
  run_ctest scalar build-scalar "unit tests of the scalar build" -E '^e2e_'
else
  echo "scalar     FAILED  not run: the build failed" >>"$TEST_LOGS/summary"
fi

if [ -x scripts/fuzz.sh ]; then
  if step "fuzz: scripts/fuzz.sh $seconds" "$TEST_LOGS/fuzz.log" scripts/fuzz.sh "$seconds"; then
    echo "fuzz       passed  every target ${seconds} s (scripts/fuzz.sh $seconds)" >>"$TEST_LOGS/summary"
  else
    echo "fuzz       FAILED  scripts/fuzz.sh $seconds (log: $TEST_LOGS/fuzz.log)" >>"$TEST_LOGS/summary"
  fi
else
  echo "fuzz       not run: scripts/fuzz.sh is missing" >>"$TEST_LOGS/summary"
fi

[ -n "${HARDENING_IN_TEST_RUN:-}" ] || finish
