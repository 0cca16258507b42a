#!/usr/bin/env bash
# Every row of the performance table in one command: each load run of bench/ that compares Orva
# with an anchor side by side, run one after the other on a quiet machine, their output parsed
# into one table (printed at the end and written as markdown for the README).
#
# usage: bench/run-all.sh BUILD_DIR
#   BUILD_DIR  a Release build with -DORVA_BENCH=ON (registry, usage, dist, orvactl,
#              json_anchor_bench, json_memory_probe)
#
# Row groups, each its own script, called as it is, in a folder of its own under the scratch
# folder (its full output kept there as GROUP.out):
#   registry  bench/registry/run.sh: issue, query, batch refresh, revoke, verify, analytics sync
#             and stats at 16 and 64 connections, default and load pool settings, against
#             pgbench -M prepared running the same statements (goal: 0.85 of pgbench for
#             query, revoke, sync and stats; 0.9 of the ceiling, pgbench's CPU per transaction
#             plus the route's Ed25519 work, for issue, batch and verify; and a row per route
#             for the registry's own CPU per request less its Ed25519 work, goal at most 40 µs)
#   usage     bench/usage/run.sh: usage sync, in-memory and PostgreSQL stores, against
#             openssl speed ed25519 (goal: 0.9 in memory, 0.6 with PostgreSQL)
#   static    bench/static/run.sh: the registry's and dist's static-like routes against nginx
#             serving the same bytes (goal: 0.9 of nginx's rate)
#   json      bench/json_memory/reader_speed.sh (the reader against Boost.JSON's parse, goal:
#             half its speed) and bench/json_memory/run.sh (peak memory per body byte of each
#             hostile shape, bounded against unbounded; goal: the bound, 4 times the body plus
#             128 KiB, with the allocator's rounding: at most 4.5 per body byte)
#
# Environment:
#   LOAD_MAX   refuse to start when the 1-minute load average is at or above it (default 1.5):
#              figures count only on a quiet machine
#   SETTLE_SECS  before each group, wait at most this long (default 300) for the load average
#              the group before left to fall under LOAD_MAX again
#   QUICK=1    a smoke run: 3-second load runs, a smaller JSON reader document and one round;
#              its figures do not count
#   RUN_SECS   seconds per load run (default 10, QUICK 3)
#   RUN_GROUPS the row groups to run, default "registry usage static json"
#   SCRATCH    the scratch folder (default: a new /tmp/orva-run-all.XXXXXX, kept afterwards)
#   OUT        the markdown table (default SCRATCH/results.md)
#   PG_OPTS    further options of the private PostgreSQL (fsync is on)
# Everything listens on 127.0.0.1 and every run is bounded in time; all that is started here
# stops when the script ends. Exit status: 0 when every group ran, 1 when one failed, 2 when
# the machine is not quiet or the build lacks a program.
set -euo pipefail
build=$(cd "${1:?usage: bench/run-all.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
load_max=${LOAD_MAX:-1.5}
settle_secs=${SETTLE_SECS:-300}
quick=${QUICK:-0}
if [ "$quick" = 1 ]; then secs=${RUN_SECS:-3}; else secs=${RUN_SECS:-10}; fi
groups=${RUN_GROUPS:-registry usage static json}
static_runs=1

for f in cmd/registry/registry cmd/usage/usage cmd/dist/dist cmd/orvactl/orvactl \
  bench/jcs/json_anchor_bench bench/json_memory/json_memory_probe; do
  [ -x "$build/$f" ] || { echo "run-all: missing $build/$f (a Release build with -DORVA_BENCH=ON)" >&2; exit 2; }
done

load1() { cut -d' ' -f1 /proc/loadavg; }
loads() { cut -d' ' -f1-3 /proc/loadavg; }
start_load=$(load1)
echo "machine: $(nproc) cores, load average $(loads) (1, 5, 15 minutes)"
if awk -v l="$start_load" -v m="$load_max" 'BEGIN { exit !(l >= m) }'; then
  echo "run-all: the 1-minute load average is $start_load, at or above $load_max: figures count only on a quiet machine; not started (LOAD_MAX overrides)" >&2
  exit 2
fi

scratch=${SCRATCH:-$(mktemp -d /tmp/orva-run-all.XXXXXX)}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
chmod 755 "$scratch"  # the private PostgreSQL runs as another user when this runs as root
out=${OUT:-$scratch/results.md}
rows=$scratch/rows.tsv
: > "$rows"
echo "scratch folder: $scratch"
[ "$quick" = 1 ] && echo "QUICK=1: a smoke run; its figures do not count"

# One private PostgreSQL (fsync on, as in production) for the registry and usage groups; the
# static group starts its own.
. "$src/scripts/pg.sh"
pgdata=$scratch/pgdata
pg_up=0
cleanup() { [ "$pg_up" = 1 ] && pg_stop "$pgdata"; return 0; }
trap cleanup EXIT
# start_pg: starts it on first use; its admin connection string is in $admin.
start_pg() {
  [ "$pg_up" = 0 ] || return 0
  pgport=$(free_port)
  PG_OPTS="-c fsync=on -c synchronous_commit=on ${PG_OPTS:-}" pg_start "$pgdata" "$pgport"
  pg_up=1
  admin="host=127.0.0.1 port=$pgport user=postgres dbname=postgres sslmode=disable"
}

# add_rows: appends the rows on its input to rows.tsv with the group's load average. A row is
# GROUP, NAME, ORVA, ORVA_UNIT, ANCHOR, ANCHOR_UNIT, GOAL, CPU, NOTE, separated by tabs; GOAL is
# "ratio>=X" (Orva ÷ anchor) or "value<=X" (Orva's figure itself); an empty figure is one the
# run did not give.
add_rows() {
  awk -v load="$group_load" '{ print $0 "\t" load }' >> "$rows"
}

# run_group NAME COMMAND...: runs one sub-script in SCRATCH/NAME, its output shown and kept in
# SCRATCH/NAME.out; a failure is reported and the other groups still run.
failed=""
run_group() {
  local name=$1
  shift
  # The group before leaves the machine loaded for a while: wait (up to SETTLE_SECS) until the
  # 1-minute load average is back under LOAD_MAX, so that each group starts on a quiet machine.
  local waited=0
  while awk -v l="$(load1)" -v m="$load_max" 'BEGIN { exit !(l >= m) }' && [ "$waited" -lt "$settle_secs" ]; do
    sleep 5
    waited=$((waited + 5))
  done
  group_load=$(load1)
  echo
  echo "== $name: load average $(loads) (after waiting ${waited} s for it to settle)"
  mkdir -p "$scratch/$name"
  chmod 755 "$scratch/$name"
  if ! (cd "$scratch/$name" && "$@") 2>&1 | tee "$scratch/$name.out"; then
    echo "run-all: $name failed; see $scratch/$name.out" >&2
    failed="$failed $name"
  fi
}

# Registry: "ROUTE C orva-VARIANT: LABEL/s: RATE ... (... unexpected N ...) ... cpu/request:
# registry A µs, own B µs, postgres C µs ..." and "ROUTE C pgbench: TPS tps  postgres
# cpu/transaction D µs, ceiling ...".
registry_rows() {
  awk -F'\t' 'BEGIN { OFS = "\t" }
    function num(s) { return s ~ /^[0-9.]+$/ ? s : "" }
    $0 ~ /^[a-z]+ [0-9]+ orva-[a-z]+: / {
      split($0, w, " "); key = w[1] " " w[2]; v = substr(w[3], 6, length(w[3]) - 6)
      rest = $0; sub(/^[^:]*: [^:]*: */, "", rest); split(rest, r, " ")
      unexpected = ""; if (match($0, /unexpected [0-9]+/)) unexpected = substr($0, RSTART + 11, RLENGTH - 11)
      cpu = ""
      if (match($0, /cpu\/request: registry [0-9]+ µs/)) { c = substr($0, RSTART, RLENGTH); sub(/.* registry /, "", c); cpu = "registry " c }
      if (match($0, /postgres [0-9]+ µs/)) { c = substr($0, RSTART, RLENGTH); cpu = cpu ", " c }
      # The own CPU (less the Ed25519 work) per request, or per certificate or event of a batch.
      own = ""
      if (match($0, /, own [0-9.]+ µs/)) { c = substr($0, RSTART + 6, RLENGTH - 6); sub(/ µs/, "", c); own = c }
      if (match($0, /per unit of [0-9]+: registry [0-9.]+ µs, own [0-9.]+ µs/)) {
        c = substr($0, RSTART, RLENGTH); sub(/.*, own /, "", c); sub(/ µs/, "", c); own = c
      }
      n++; order[n] = key SUBSEP v; rate[key, v] = num(r[1]); unx[key, v] = unexpected; cpus[key, v] = cpu
      owns[key, v] = own
      next
    }
    $0 ~ /^[a-z]+ [0-9]+ pgbench: / {
      split($0, w, " "); key = w[1] " " w[2]; tps[key] = num(w[4])
      if (match($0, /cpu\/transaction [0-9]+ µs/)) { c = substr($0, RSTART + 16, RLENGTH - 16); pgcpu[key] = c }
      if (match($0, /ceiling [0-9.]+\/s/)) { c = substr($0, RSTART + 8, RLENGTH - 10); ceil[key] = num(c) }
    }
    END {
      names["issue"] = "issue"; names["query"] = "query (refresh)"; names["batch"] = "batch refresh of 100"
      names["revoke"] = "revoke"; names["verify"] = "verify"; names["sync"] = "analytics sync"
      names["stats"] = "analytics stats"
      # Routes whose signature work is large are held to their ceiling (the CPU of pgbench per
      # transaction plus the Ed25519 work of the route, the cores full), the others to pgbench.
      signs["issue"] = 1; signs["verify"] = 1; signs["batch"] = 1
      unit["batch"] = " per certificate"; unit["sync"] = " per event"
      for (i = 1; i <= n; i++) {
        split(order[i], kv, SUBSEP); split(kv[1], rc, " ")
        name = (rc[1] in names ? names[rc[1]] : rc[1]) ", " rc[2] " conns, " kv[2] " settings"
        note = unx[order[i]] + 0 > 0 ? "unexpected " unx[order[i]] : (unx[order[i]] == "" ? "no unexpected count" : "")
        cpu = cpus[order[i]]; if (pgcpu[kv[1]] != "") cpu = cpu "; pgbench: postgres " pgcpu[kv[1]] " /tx"
        if (rc[1] in signs)
          print "registry", name, rate[order[i]], "/s", ceil[kv[1]], "/s (ceiling)", "ratio>=0.9", cpu, note
        else
          print "registry", name, rate[order[i]], "/s", tps[kv[1]], "tps", "ratio>=0.85", cpu, note
        if (owns[order[i]] != "")
          print "registry", name ": own CPU" unit[rc[1]] " (less Ed25519)", owns[order[i]], "µs", "", "", "value<=40", "", ""
      }
    }' "$scratch/registry.out" | add_rows
}

# Usage: the table of usage/run.sh, one line a store and batch shape after its header
# ("store batches records/s anchor/s ratio"): STORE SHAPE... RECORDS ANCHOR RATIO, the anchor
# named above it ("anchor: openssl speed -multi N ed25519, ...").
usage_rows() {
  awk 'BEGIN { OFS = "\t" }
    /^anchor: openssl speed -multi [0-9]+/ { procs = $0; sub(/^anchor: openssl speed -multi /, "", procs); sub(/ .*/, "", procs); next }
    /^store +batches/ { table = 1; next }
    table && NF >= 4 && $(NF) ~ /^[0-9.]+$/ && $(NF - 1) ~ /^[0-9.]+$/ && $(NF - 2) ~ /^[0-9.]+$/ {
      name = $1 ", " $2; for (k = 3; k <= NF - 3; k++) name = name " " $k
      goal = $1 ~ /^memory/ ? "ratio>=0.9" : "ratio>=0.6"
      print "usage", "usage sync, " name, $(NF - 2), "records/s", $(NF - 1), "verify/s" (procs != "" ? " (" procs " proc.)" : ""), goal, "", ""
      next
    }
    { table = 0 }' "$scratch/usage.out" | add_rows
}

# Static: "run R NAME PROGRAM RATE/s CPUus  nginx RATE/s CPUus  ratio X  cpu/req Y  (load L)".
static_rows() {
  local bad
  bad=$(grep -c '^unexpected answers from' "$scratch/static.out" || true)
  awk -v bad="$bad" -v runs="$static_runs" 'BEGIN { OFS = "\t" }
    $1 == "run" && $7 == "nginx" {
      o = $5; sub(/\/s$/, "", o); oc = $6; sub(/us$/, "", oc)
      a = $8; sub(/\/s$/, "", a); ac = $9; sub(/us$/, "", ac)
      print "static", $3 " (" $4 (runs > 1 ? ", run " $2 : "") ")", o, "/s", a, "/s (nginx)", "ratio>=0.9",
        "Orva " oc " µs, nginx " ac " µs", (bad + 0 > 0 ? bad " wrk runs with unexpected statuses" : "")
    }' "$scratch/static.out" | add_rows
}

# JSON: reader_speed.sh's table ("NAME OLD_BEST NEW_BEST ..." in MB/s; both columns are this
# build, so the best of the two is taken) and run.sh's ("SHAPE BYTES BEFORE (...) AFTER (...)").
json_rows() {
  awk 'BEGIN { OFS = "\t" }
    /^BM_(Orva|Boost)Parse\/[01] / { best[$1] = $2 > $3 ? $2 : $3 }
    /^(numbers|strings|objects|members|nesting|texts) +[0-9]+ / {
      gsub(/[()]/, "", $6)
      m[++nm] = $1 "\t" $2 "\t" $3 "\t" $5 "\t" ($6 == "refused" ? "refused (413)" : "decoded")
    }
    END {
      split("0 1", ix, " "); what["0"] = "document"; what["1"] = "one manifest"
      for (i = 1; i <= 2; i++) {
        k = ix[i]
        print "json", "JSON reader, " what[k], best["BM_OrvaParse/" k], "MB/s", best["BM_BoostParse/" k], "MB/s (Boost.JSON)", "ratio>=0.5", "", ""
      }
      for (i = 1; i <= nm; i++) {
        split(m[i], f, "\t")
        print "json", "JSON memory, " f[1] " (" sprintf("%.0f", f[2] / 1048576) " MiB body)", f[4], "peak B per body B", f[3], "(unbounded)", "value<=4.5", "", f[5]
      }
    }' "$scratch/json.out" | add_rows
}

json_group() {
  local count=100000 reps=3
  [ "$quick" = 1 ] && count=10000 reps=1
  python3 "$here/jcs/make_input.py" "$count" > doc.json
  python3 "$here/jcs/make_input.py" --one > one.json
  "$here/json_memory/reader_speed.sh" "$build" "$build" "$reps"
  "$here/json_memory/run.sh" "$build" 8388608
}

for g in $groups; do
  case $g in
    registry) start_pg
              run_group registry "$here/registry/run.sh" "$build" "$admin" "$secs"
              registry_rows ;;
    usage) start_pg
           run_group usage "$here/usage/run.sh" "$build" "$admin" "$secs"
           usage_rows ;;
    static) run_group static env DURATION="${secs}s" "$here/static/run.sh" "$build" "$static_runs"
            static_rows ;;
    json) run_group json json_group
          json_rows ;;
    *) echo "run-all: unknown group $g" >&2; failed="$failed $g" ;;
  esac
done
end_load=$(loads)

# The table: ratio and met computed from the figures and the goal.
revision=$(git -C "$src" describe --always --dirty 2>/dev/null || echo unknown)
{
  echo "Orva $revision, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; load average $start_load at the start, $end_load at the end$([ "$quick" = 1 ] && echo "; QUICK smoke run: figures do not count"); $secs s per load run."
  echo
  echo "| row | Orva | anchor | ratio | goal | CPU per request | met | load at start |"
  echo "|---|---|---|---|---|---|---|---|"
  awk -F'\t' '
    # 142582 as 142,582; 12.34 as 12.3; 1.234 as 1.23.
    function fmt(x,   s) {
      if (x < 1000) return x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x)
      s = sprintf("%.0f", x)
      while (s ~ /[0-9][0-9][0-9][0-9]/) sub(/[0-9][0-9][0-9]($|,)/, ",&", s)
      return s
    }
    {
      o = $3; a = $5; ratio = (o != "" && a + 0 > 0) ? o / a : ""
      split($7, gl, /(>=|<=)/); op = $7 ~ />=/ ? ">=" : "<="; target = gl[2] + 0
      subject = gl[1] == "ratio" ? ratio : o
      met = subject == "" ? "n/a" : ((op == ">=" ? subject + 0 >= target : subject + 0 <= target) ? "yes" : "no")
      if ($9 ~ /^unexpected|unexpected statuses/ && met == "yes") met = "no"
      goal = (gl[1] == "ratio" ? "ratio " : "") (op == ">=" ? "≥ " : "≤ ") gl[2]
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $2 ($9 != "" ? " [" $9 "]" : ""),
        o == "" ? "n/a" : fmt(o) " " $4, a == "" ? "n/a" : fmt(a) " " $6,
        ratio == "" ? "n/a" : sprintf("%.2f", ratio), goal, $8 == "" ? "" : $8, met, $10
    }' "$rows"
} > "$out"
echo
echo "== results (load average $end_load at the end)"
cat "$out"
echo
echo "markdown: $out"
if [ -n "$failed" ]; then
  echo "run-all: groups that failed:$failed" >&2
  exit 1
fi
