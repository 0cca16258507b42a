#!/usr/bin/env bash
# Builds the fuzz targets (clang, build/fuzz) and runs each for a fixed number of executions,
# one after another on a scratch copy of its seed corpus. Stops by itself.
#
#   fuzz/run.sh [EXECUTIONS] [TARGET...]      default 10000000 executions, every target
#
# FUZZ_TIMEOUT (default 10) is libFuzzer's -timeout: seconds of wall time one input may take. On
# a machine crowded with other work a process can wait longer than that for a core; check a
# reported timeout input by its CPU time (`/usr/bin/time TARGET INPUT`) before calling it a hang.
# FUZZ_MAX_SECONDS, when set, also ends each target after that many seconds (for a run that must
# fit a time budget; the executions reached are printed).
# Prints per target: executions, seconds, result. Exit status 1 when any target found something;
# its crash-*/leak-*/timeout-* input is kept in the scratch directory named in the output.
set -euo pipefail

cd "$(dirname "$0")/.."
runs="${1:-10000000}"
shift || true
all=(json jcs http_router cursor release_manifest encoding rfc3339 subject_id container)
targets=("${@:-${all[@]}}")

build=build/fuzz
if [[ ! -f $build/build.ninja ]]; then
  CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVA_FUZZ=ON \
    -DORVA_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}" >/dev/null

# Longest input per target: a little over the largest seed, enough for every grammar rule.
max_len() {
  case $1 in
    json | jcs) echo 4096 ;;
    release_manifest) echo 8192 ;;
    http_router) echo 512 ;;
    cursor) echo 1024 ;;
    container) echo 4096 ;;
    *) echo 256 ;;
  esac
}

# Undefined behaviour is a finding too, not only a report.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

scratch=$(mktemp -d /tmp/orva-fuzz.XXXXXX)
status=0
printf '%-18s %12s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  corpus=$scratch/$t
  mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus"/
  # One process, one thread: no -jobs/-workers (those fork helpers that log to ./fuzz-N.log).
  args=(-runs="$runs" -max_len="$(max_len "$t")" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$scratch/$t-")
  [[ -f fuzz/$t.dict ]] && args+=(-dict="fuzz/$t.dict")
  [[ -n ${FUZZ_MAX_SECONDS:-} ]] && args+=(-max_total_time="$FUZZ_MAX_SECONDS")
  log=$scratch/$t.log
  start=$(date +%s)
  if "$build/fuzz/${t}_fuzz" "${args[@]}" "$corpus" >"$log" 2>&1; then
    result=clean
  else
    result="FINDING (see $log)"
    status=1
  fi
  seconds=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-18s %12s %8s  %s\n' "$t" "${execs:-?}" "$seconds" "$result"
done
echo "logs and corpora: $scratch"
exit $status
