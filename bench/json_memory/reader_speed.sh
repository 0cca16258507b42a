#!/bin/sh
# The reader's speed with its memory count against the reader before it, side by side: the
# json_anchor_bench of two Release builds (-DORVA_BENCH=ON) on the inputs of bench/jcs, run
# alternately REPS times; Boost.JSON's parse, in both binaries, is the anchor.
#
# usage: bench/json_memory/reader_speed.sh OLD_BUILD NEW_BUILD [REPS]   (from a scratch directory)
set -eu
old=$(cd "${1:?usage: reader_speed.sh OLD_BUILD NEW_BUILD [REPS]}" && pwd)
new=$(cd "${2:?usage: reader_speed.sh OLD_BUILD NEW_BUILD [REPS]}" && pwd)
reps=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
[ -f doc.json ] || python3 "$here/../jcs/make_input.py" 100000 > doc.json
[ -f one.json ] || python3 "$here/../jcs/make_input.py" --one > one.json
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {  # BUILD -> "name bytes_per_second" lines for the two readers
  ORVA_JCS_BENCH_DOC=doc.json ORVA_JCS_BENCH_ONE=one.json "$1/bench/jcs/json_anchor_bench" \
    --benchmark_filter='Parse' --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null |
    awk -F, '/Parse/ {gsub(/"/, "", $1); print $1, $6}'
}
for i in $(seq "$reps"); do
  run "$old" | sed 's/^/old /'
  run "$new" | sed 's/^/new /'
done > speed.txt
# Best and median MB/s per build and benchmark, and new ÷ old (the best runs are the ones least
# disturbed by the rest of the machine).
python3 - <<'PY'
import collections, statistics
rates = collections.defaultdict(list)
for line in open("speed.txt"):
    build, name, bps = line.split()
    rates[(build, name)].append(float(bps) / 1e6)
names = sorted({n for _, n in rates})
print(f"{'benchmark':<22} {'old best':>9} {'new best':>9} {'new/old':>8} "
      f"{'old median':>11} {'new median':>11} {'new/old':>8}")
for n in names:
    o, w = rates[("old", n)], rates[("new", n)]
    print(f"{n:<22} {max(o):9.1f} {max(w):9.1f} {max(w) / max(o):8.3f} "
          f"{statistics.median(o):11.1f} {statistics.median(w):11.1f} "
          f"{statistics.median(w) / statistics.median(o):8.3f}")
PY
