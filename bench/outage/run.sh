#!/bin/sh
# Database outage under load. Starts a private PostgreSQL, the registry and the usage service
# (Release build), then runs wrk for SECONDS against issue, query and the usage sync at once,
# with a probe asking both programs every 50 ms. PostgreSQL is stopped OUTAGE_AT seconds in and
# started again 10 seconds later. Afterwards it checks and prints:
#   - both programs still run and answer;
#   - every answer came within the time-outs (wrk's 5 s; socket errors are counted);
#   - while the database was away, the 500s carry the handlers' own texts;
#   - the first success after the restart, per program (must come within 5 s);
#   - every certificate answered 201 is in the database;
#   - the usage totals in the database against the records answered as processed.
#
# usage: bench/outage/run.sh BUILD_DIR [SECONDS] [OUTAGE_AT]      (run from a scratch directory)
# Needs wrk, curl, psql and python3 with the cryptography package.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [SECONDS] [OUTAGE_AT]}" && pwd)
secs=${2:-40}
outage_at=${3:-15}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
work=$PWD
pgdata=$work/pgdata
bench_start_pg
regport=$(free_port)
useport=$(free_port)
[ -d issue ] || python3 "$src/bench/registry/make_bodies.py" 30000 issue >/dev/null
[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 300 seed >/dev/null
[ -f batch.json ] || "$src/bench/usage/make_batch.sh" "$build" >/dev/null

bench_start registry "$regport"
registry=$started
bench_start usage "$useport" USAGE_VERIFY_PUBLIC_KEY_HEX="$(cat verify_key.hex)"
usage=$started
grep -q "PostgreSQL Usage Repository initialized successfully" usage.log ||
  { echo "usage service did not take the database"; exit 1; }
"$src/bench/registry/seed_ids.sh" "http://127.0.0.1:$regport" seed >/dev/null
probe_id=$(head -1 ids.txt)

python3 "$here/probe.py" "$secs" "http://127.0.0.1:$regport/v1/certificates/$probe_id" \
  "http://127.0.0.1:$useport/v1/usage/stats/bench-asset-000" > probe.txt &
probe=$!
ISSUE_DIR=issue wrk -t1 -c8 -d${secs}s --timeout 5s -s "$here/issue_ids.lua" \
  "http://127.0.0.1:$regport" > wrk_issue.txt &
w1=$!
IDS=ids.txt wrk -t1 -c8 -d${secs}s --timeout 5s -s "$here/query.lua" \
  "http://127.0.0.1:$regport" > wrk_query.txt &
w2=$!
wrk -t1 -c8 -d${secs}s --timeout 5s -s "$here/usage_sync.lua" \
  "http://127.0.0.1:$useport" > wrk_usage.txt &
w3=$!
bench_pids="$bench_pids $probe $w1 $w2 $w3"

sleep "$outage_at"
down=$(date +%s.%N)
pg_stop "$pgdata"
echo "PostgreSQL stopped at +${outage_at}s"
sleep 10
pg_start "$pgdata" "$pgport"
up=$(date +%s.%N)
echo "PostgreSQL started again 10 s later"
wait $w1 $w2 $w3 $probe
cat wrk_issue.txt wrk_query.txt wrk_usage.txt | grep -E "^(issue|query|usage sync):"

echo "== programs after the run"
for name in registry usage; do
  eval pid=\$$name
  if kill -0 "$pid" 2>/dev/null; then echo "$name: running"; else echo "$name: GONE"; fi
done
curl -s -o /dev/null -w "registry GET /v1/info: %{http_code}\n" --max-time 5 "http://127.0.0.1:$regport/v1/info"
curl -s -o /dev/null -w "usage GET /v1/info: %{http_code}\n" --max-time 5 "http://127.0.0.1:$useport/v1/info"

echo "== probe (every 50 ms; 0 = no answer within 5 s)"
awk -v down="$down" -v up="$up" '
  { t = $1; i = $2; s = $3; name = i == 0 ? "registry" : "usage" }
  s == 0 { noanswer[name]++ }
  t >= down && t < up && s != 200 { failed[name]++ }
  t >= up && s == 200 && !(name in back) { back[name] = t - up }
  END {
    for (n in failed) printf "%s: %d failed probes during the outage, %d without an answer\n", n, failed[n], noanswer[n] + 0
    for (n in back) printf "%s: first success %.2f s after the restart\n", n, back[n]
  }' probe.txt

echo "== acknowledged writes"
sort -u acked_ids.txt > acked_sorted.txt
acked=$(wc -l < acked_sorted.txt)
psql "$dsn" -qAt -c "CREATE TEMP TABLE acked (id text)" \
  -c "\\copy acked FROM '$work/acked_sorted.txt'" \
  -c "SELECT 'certificates answered 201: ' || count(*) || ', of them in the database: ' || count(c.certificate_id) FROM acked a LEFT JOIN certificates c ON c.certificate_id = a.id"
read processed unanswered < processed.txt
stored=$(psql "$dsn" -qAt -c "SELECT coalesce(sum(total_usage_count), 0) FROM usage_stats")
echo "usage records answered as processed: $processed; usage total in the database: $stored;" \
  "batches unanswered when wrk stopped: $unanswered (at most $((unanswered * 100)) records)"
if [ "$stored" -ge "$processed" ] && [ "$stored" -le $((processed + unanswered * 100)) ]; then
  echo "usage: no acknowledged record lost"
else
  echo "usage: MISMATCH"
fi
