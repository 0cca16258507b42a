# Shared set-up of the fault and attack runs (sourced after setting $build): a private
# PostgreSQL in ./pgdata and the programs under test on free loopback ports, all stopped when
# the script exits.
#
#   bench_start_pg                        starts a fresh server; sets $pgport and $dsn
#   bench_start PROGRAM PORT [ENV=VALUE]  starts the registry or the usage service on PORT
#                                         against $dsn (log: PROGRAM.log, or $bench_log when
#                                         set, appended to), waits until it answers; its pid is
#                                         in $started
#   bench_pids                            the processes the exit trap stops
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/pg.sh"
bench_pids=""

bench_cleanup() {
  for p in $bench_pids; do kill "$p" 2>/dev/null || true; done
  pg_stop "$PWD/pgdata"
}

bench_start_pg() {
  rm -rf "$PWD/pgdata"  # a fresh database for every run
  pgport=$(free_port)
  dsn="host=127.0.0.1 port=$pgport user=postgres dbname=postgres sslmode=disable"
  pg_start "$PWD/pgdata" "$pgport"
  trap bench_cleanup EXIT
  ln -sfn "$src/migrations" migrations
}

# bench_start PROGRAM PORT [ENV=VALUE...]: starts the registry or the usage service on PORT
# against $dsn, logging to PROGRAM.log (or appending to $bench_log), waits until it answers;
# its pid is in $started.
bench_start() {
  program=$1
  port_=$2
  shift 2
  if [ "$program" = registry ]; then set -- SERVER_PORT=127.0.0.1:$port_ "$@"; else
    set -- USAGE_SERVICE_PORT=$port_ "$@"; fi
  [ -n "${bench_log:-}" ] || : > "$program.log"
  env DB_CONN_STRING="$dsn" CURSOR_SECRET_KEY=0123456789abcdef0123456789abcdef "$@" \
    "$build/cmd/$program/$program" 2>> "${bench_log:-$program.log}" &
  started=$!
  bench_pids="$bench_pids $started"
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port_/v1/info" && return 0
    sleep 0.1
  done
  echo "$program did not start; see ${bench_log:-$program.log}" >&2
  return 1
}

# CPU time from /proc, in clock ticks ($(getconf CLK_TCK) a second):
#   proc_ticks PID   the process's, with that of the children it has reaped
#   pg_ticks PID     a PostgreSQL server's, given its postmaster: the postmaster's and its reaped
#                    children's, plus each live child's (backends, background workers)
proc_ticks() {
  awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
pg_ticks() {
  [ -n "$1" ] || { echo 0; return; }
  { proc_ticks "$1"; for c in $(ps -o pid= --ppid "$1"); do proc_ticks "$c"; done; } |
    awk '{ t += $1 } END { print t + 0 }'
}
