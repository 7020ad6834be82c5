#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan in build-fuzz/ and runs every
# target for the given time on a copy of its seed corpus (fuzz/corpus/<name>/ never grows).
# Fails when any target finds something; its reproducer lands in build-fuzz/findings/.
#   scripts/fuzz.sh [seconds per target, default 60]
# FUZZ_JOBS targets run at once (default 4, each on one core).
set -e
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${FUZZ_JOBS:-4}
scripts/install-deps.sh build test fuzz
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DBUILD_FUZZ=ON -DASSERTIONS=ON \
  -DBUILD_TESTS=OFF >/dev/null
cores=$(nproc)
[ "$cores" -gt 8 ] && cores=8
cmake --build build-fuzz -j"$cores" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build-fuzz/findings
mkdir -p "$findings"
cat >"$work/run-one.sh" <<'RUN'
#!/bin/sh
# run-one.sh NAME SECONDS WORK FINDINGS: one target on a copy of its seeds.
name=$1 seconds=$2 work=$3 findings=$4
mkdir -p "$work/$name"
cp fuzz/corpus/"$name"/* "$work/$name"/ 2>/dev/null || true
build-fuzz/fuzz/fuzz_"$name" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$findings/$name-" "$work/$name" >"$work/$name.log" 2>&1
echo $? >"$work/$name.rc"
RUN
targets=$(for f in fuzz/fuzz_*.cpp; do basename "$f" .cpp | sed 's/^fuzz_//'; done)
echo "fuzzing $(echo $targets | wc -w) targets for ${seconds}s each, $jobs at a time"
for t in $targets; do echo "$t"; done |
  xargs -P "$jobs" -I{} sh "$work/run-one.sh" {} "$seconds" "$work" "$findings"

failed=0
printf '%-16s %12s %8s %8s  %s\n' target execs cov ft result
for t in $targets; do
  log="$work/$t.log"
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  result=ok
  if [ "$rc" != 0 ]; then
    result="FINDING (exit $rc)"
    failed=1
  fi
  printf '%-16s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
if [ "$failed" != 0 ]; then
  for t in $targets; do
    [ "$(cat "$work/$t.rc" 2>/dev/null || echo 1)" = 0 ] && continue
    echo
    echo "---- fuzz_$t:"
    grep -E -A12 'check failed|ERROR: |runtime error|SUMMARY' "$work/$t.log" | head -40
  done
  echo
  echo "reproducers in $findings/; rerun one with build-fuzz/fuzz/fuzz_<name> <file>"
  exit 1
fi
