#!/usr/bin/env bash
# Canonical JSON (RFC 8785) and the JSON reader against their anchors, side by side in one run:
#
#   1. whole processes on the same bytes: `orvactl jcs < doc` against Node running the npm package
#      `canonicalize` 5.1.0 (its own command: JSON.parse, canonicalize, write), outputs compared
#      byte for byte; wall time, CPU time and peak RSS of each;
#   2. in-process, on the document and on a single manifest in a loop: Orva's canonicalizer
#      (json_anchor_bench) against JSON.parse + canonicalize in a Node loop (loop.mjs), and
#      Orva's reader against Boost.JSON's parse (both in json_anchor_bench), CPU time per pass;
#   3. growth: `orvactl jcs` on COUNT/10, COUNT and 10 x COUNT manifests (CPU time per manifest
#      and peak RSS per input byte should stay flat; wall time follows the machine's load).
#
#   run.sh BUILD_DIR [COUNT] [REPS]
#
# BUILD_DIR holds a Release build with -DORVA_BENCH=ON (orvactl and json_anchor_bench). COUNT is
# the number of manifests in the document (default 100000, about 44 MB); REPS the repetitions of
# each side-by-side measurement (default 5). The inputs, the npm package (installed from the npm
# registry into the scratch folder, not into the checkout) and the outputs live in a scratch
# folder under /tmp that is removed at the end (keep it with KEEP=1).
set -euo pipefail

BUILD=$(cd "$1" && pwd)
COUNT=${2:-100000}
REPS=${3:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
ORVACTL=$BUILD/cmd/orvactl/orvactl
BENCH=$BUILD/bench/jcs/json_anchor_bench
for f in "$ORVACTL" "$BENCH"; do
  [ -x "$f" ] || { echo "missing $f (Release build with -DORVA_BENCH=ON)" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/orva-jcs-bench.XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
npm install --prefix "$WORK" --no-audit --no-fund --loglevel=error canonicalize@5.1.0 >/dev/null
NODE_CANON=$WORK/node_modules/canonicalize/bin/canonicalize.js

python3 "$HERE/make_input.py" "$COUNT" > doc.json
python3 "$HERE/make_input.py" --one > one.json
DOC_BYTES=$(stat -c %s doc.json)
echo "input: $COUNT manifests, $DOC_BYTES bytes; one manifest, $(stat -c %s one.json) bytes"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "node $(node --version), canonicalize $(node -p "require('$WORK/node_modules/canonicalize/package.json').version")"

# Byte-identical outputs first.
"$ORVACTL" jcs < doc.json > orva.out
node "$NODE_CANON" < doc.json > node.out
cmp -s orva.out node.out || { echo "outputs differ on the document" >&2; exit 1; }
"$ORVACTL" jcs < one.json > orva1.out
node "$NODE_CANON" < one.json > node1.out
cmp -s orva1.out node1.out || { echo "outputs differ on the manifest" >&2; exit 1; }
echo "outputs: byte-identical ($(stat -c %s orva.out) bytes)"

# run LABEL CMD...: one timed run (stdin doc.json, stdout discarded) -> "wall cpu rss_kib".
run() {
  /usr/bin/time -f '%e %U %S %M' -o time.txt "$@" < doc.json > /dev/null
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' time.txt
}

echo
echo "== 1. whole process on the document ($REPS runs, alternating) =="
printf '%-4s %9s %9s %9s %9s %10s %10s %8s %8s\n' run orva_s node_s orva_cpu node_cpu \
  orva_MiB node_MiB wall_x cpu_x
for i in $(seq "$REPS"); do
  read -r ow oc om < <(run "$ORVACTL" jcs)
  read -r nw nc nm < <(run node "$NODE_CANON")
  awk -v i="$i" -v ow="$ow" -v oc="$oc" -v om="$om" -v nw="$nw" -v nc="$nc" -v nm="$nm" 'BEGIN {
    printf "%-4s %9.2f %9.2f %9.2f %9.2f %10.1f %10.1f %8.1f %8.1f\n", i, ow, nw, oc, nc,
      om / 1024, nm / 1024, nw / ow, nc / oc }'
done | tee whole.txt
awk -v b="$DOC_BYTES" 'BEGIN { lo = 1e9; hi = 0; clo = 1e9; chi = 0 }
  { if ($8 < lo) lo = $8; if ($8 > hi) hi = $8; if ($9 < clo) clo = $9; if ($9 > chi) chi = $9;
    if ($6 * 1048576 / b > m) m = $6 * 1048576 / b }
  END { printf "Node / Orva: wall %.1f-%.1fx, CPU %.1f-%.1fx; Orva peak RSS %.2fx the input\n",
    lo, hi, clo, chi, m }' whole.txt

echo
echo "== 2. in-process ($REPS rounds, CPU time per pass) =="
printf '%-5s %12s %12s %8s %12s %12s %8s %12s %12s %8s %12s %12s %8s\n' round \
  node_doc_ms orva_doc_ms canon_x node_one_us orva_one_us canon1_x \
  boost_doc_ms read_doc_ms read_x boost_one_us read_one_us read1_x
for i in $(seq "$REPS"); do
  node_doc=$(node "$HERE/loop.mjs" "$WORK" doc.json 3 node-loop.out)
  node_one=$(node "$HERE/loop.mjs" "$WORK" one.json 200000 node-loop1.out)
  ORVA_JCS_BENCH_DOC=doc.json ORVA_JCS_BENCH_ONE=one.json "$BENCH" --benchmark_min_time=0.5 \
    --benchmark_format=json > bench.json 2>/dev/null
  python3 - "$i" "$node_doc" "$node_one" <<'PY'
import json, sys
i, node_doc, node_one = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
cpu = {b["name"]: b["cpu_time"] for b in json.load(open("bench.json"))["benchmarks"]}  # in us
od, o1 = cpu["BM_OrvaCanonicalize/0"], cpu["BM_OrvaCanonicalize/1"]
bd, b1 = cpu["BM_BoostParse/0"], cpu["BM_BoostParse/1"]
rd, r1 = cpu["BM_OrvaParse/0"], cpu["BM_OrvaParse/1"]
print("%-5s %12.1f %12.1f %8.1f %12.3f %12.3f %8.1f %12.1f %12.1f %8.2f %12.3f %12.3f %8.2f" % (
    i, node_doc / 1000, od / 1000, node_doc / od, node_one, o1, node_one / o1,
    bd / 1000, rd / 1000, bd / rd, b1, r1, b1 / r1))
PY
done | tee inproc.txt
cmp -s node-loop.out orva.out || { echo "Node's loop output differs" >&2; exit 1; }
awk 'function r(k) { return sprintf("%.2f-%.2fx", lo[k], hi[k]) }
  { for (k = 4; k <= 13; k += 3) { if (NR == 1 || $k < lo[k]) lo[k] = $k; if (NR == 1 || $k > hi[k]) hi[k] = $k } }
  END { printf "canonicalization Node / Orva: document %s, manifest %s\n", r(4), r(7);
        printf "reader Orva vs Boost.JSON parse (Boost time / Orva time): document %s, manifest %s\n", r(10), r(13) }' inproc.txt

echo
echo "== 3. growth: orvactl jcs on 1x, 10x, 100x =="
# The process's own footprint (libraries, allocator) with a trivial input, subtracted below.
/usr/bin/time -f '%M' -o time.txt "$ORVACTL" jcs <<< '{}' > /dev/null
BASE=$(cat time.txt)
echo "orvactl jcs on {}: peak RSS $((BASE / 1024)) MiB (subtracted in extra/input)"
printf '%10s %12s %8s %8s %12s %9s %10s %12s\n' manifests bytes wall_s cpu_s cpu_us/item \
  RSS_MiB RSS/input extra/input
for n in $((COUNT / 10)) "$COUNT" $((COUNT * 10)); do
  python3 "$HERE/make_input.py" "$n" > grow.json
  bytes=$(stat -c %s grow.json)
  /usr/bin/time -f '%e %U %S %M' -o time.txt "$ORVACTL" jcs < grow.json > /dev/null
  read -r wall user sys rss < time.txt
  awk -v n="$n" -v b="$bytes" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" -v z="$BASE" 'BEGIN {
    printf "%10d %12d %8.2f %8.2f %12.2f %9.1f %10.2f %12.2f\n", n, b, w, u + s,
      (u + s) * 1e6 / n, m / 1024, m * 1024 / b, (m - z) * 1024 / b }'
  rm -f grow.json
done
