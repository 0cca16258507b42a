#!/usr/bin/env bash
# Helpers to run a private PostgreSQL server in a folder of our own. Sourced by test.sh and
# run.sh. initdb refuses to run as root, so as root the server runs as the "postgres" user
# (created by the postgresql package).
#
#   pg_start DATA_DIR PORT   initialises DATA_DIR on first use, starts the server listening on
#                            127.0.0.1:PORT and a Unix socket inside DATA_DIR
#                            (PG_OPTS: further server options, e.g. "-c fsync=on" for
#                            benchmarks; later options override earlier ones)
#   pg_stop DATA_DIR         stops it (fast shutdown)

pg_bindir() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$d" ] || { echo "pg.sh: no PostgreSQL server binaries found" >&2; return 1; }
  echo "$d"
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    # From "/": the postgres user may not be allowed into the caller's working directory.
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

pg_start() {
  local data=$1 port=$2 bin
  bin=$(pg_bindir) || return 1
  mkdir -p "$data"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$data"
  chmod 700 "$data"
  if [ ! -f "$data/PG_VERSION" ]; then
    pg_as_owner "$bin/initdb" -D "$data" -U postgres -A trust -E UTF8 --no-locale >"$data.initdb.log" 2>&1 ||
      { cat "$data.initdb.log" >&2; return 1; }
  fi
  pg_as_owner "$bin/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-p $port -k $data -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=off ${PG_OPTS:-}" \
    start >/dev/null || { cat "$data/server.log" >&2; return 1; }
}

pg_stop() {
  local data=$1 bin
  bin=$(pg_bindir) || return 1
  [ -f "$data/postmaster.pid" ] && pg_as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1
  return 0
}

# A free TCP port on the loopback interface.
free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}
