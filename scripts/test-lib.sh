# Steps shared by test.sh and scripts/hardening.sh (sourced, POSIX sh): logged steps, the port
# check, a network namespace for the end-to-end tests, ctest runs and the closing summary.
#   TEST_LOGS  folder of the logs, the summary and the failure reports (set by the caller)
#   JOBS       parallel build and test jobs (default: the number of cores)

jobs=${JOBS:-$(nproc)}

# The end-to-end tests serve port 3050. As root they get a network namespace of their own, so a
# running service (./run.sh) or another test run cannot answer them.
netns=no
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1 && command -v unshare >/dev/null 2>&1 &&
  unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1; then
  netns=yes
fi

isolated() {
  if [ "$netns" = yes ]; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    "$@"
  fi
}

port_taken() {
  python3 - <<'EOF'
import socket, sys
# Bound as the service binds: every address, with SO_REUSEADDR (TIME_WAIT does not count).
for family, address in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
    try:
        s = socket.socket(family, socket.SOCK_STREAM)
    except OSError:
        continue
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((address, 3050))
    except OSError:
        sys.exit(0)
    finally:
        s.close()
    sys.exit(1)
sys.exit(1)
EOF
}

# Says in one line, before anything is built, what a taken port 3050 means for this run.
check_port() {
  port_taken || return 0
  if [ "$netns" = yes ]; then
    echo "port 3050 is taken (is ./run.sh still running?); the end-to-end tests run in a network namespace of their own"
  else
    echo "port 3050 is taken (is ./run.sh still running?): stop it with Ctrl-C and run $0 again (as root the tests would get a network namespace of their own)"
    exit 1
  fi
}

start_logs() {
  mkdir -p "$TEST_LOGS"
  : >"$TEST_LOGS/summary"
  : >"$TEST_LOGS/failures"
}

elapsed() {
  s=$(($(date +%s) - $1))
  if [ "$s" -ge 60 ]; then echo "$((s / 60))m$((s % 60))s"; else echo "${s}s"; fi
}

# step [--quiet] LABEL LOG COMMAND...: runs the command with its output in LOG and says how it
# went in one line; a failure adds the log's errors and last lines to the failure reports, unless
# --quiet (the caller reports it).
step() {
  report=yes
  if [ "$1" = --quiet ]; then
    report=no
    shift
  fi
  label=$1
  log=$2
  shift 2
  printf '%-44s' "$label"
  started=$(date +%s)
  if "$@" >"$log" 2>&1; then
    echo "ok ($(elapsed "$started"))"
    return 0
  fi
  echo "FAILED ($(elapsed "$started"), log: $log)"
  [ "$report" = yes ] || return 1
  {
    echo "---- $label: FAILED (whole log: $log)"
    grep -m 30 -E 'error|Error|ERROR|FAILED|Failed' "$log"
    echo "[...]"
    tail -n 30 "$log"
  } >>"$TEST_LOGS/failures"
  return 1
}

# run_ctest KIND BUILD_DIR LABEL [CTEST ARGS...]: the tests of that build folder (every one, or
# those the arguments select), in the namespace when there is one.
run_ctest() {
  kind=$1
  dir=$2
  label=$3
  shift 3
  junit="$PWD/$TEST_LOGS/$kind.xml"
  rm -f "$junit"
  step --quiet "$label" "$TEST_LOGS/$kind-ctest.log" isolated \
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --test-output-size-passed 16384 \
    --test-output-size-failed 262144 --test-output-truncation middle --output-junit "$junit" "$@"
  python3 scripts/test-report.py "$kind" "$junit" "$TEST_LOGS/summary" "$TEST_LOGS/failures"
}

# Ends the run: the reports of what failed, then the summary; the exit status says whether all passed.
finish() {
  echo
  if [ -s "$TEST_LOGS/failures" ]; then
    echo "==== What failed"
    cat "$TEST_LOGS/failures"
    echo
  fi
  echo "==== Summary (logs in $TEST_LOGS)"
  cat "$TEST_LOGS/summary"
  if grep -q FAILED "$TEST_LOGS/summary"; then
    echo "Some tests FAILED (their output is above the summary)."
    exit 1
  fi
  echo "All tests passed."
  exit 0
}
