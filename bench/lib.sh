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
