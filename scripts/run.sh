#!/usr/bin/env bash
# The main job: installs what building and running need (not the test tools), builds the Release
# build, starts a local PostgreSQL under .data/ in the checkout (initialised on first use) and
# runs the services until Ctrl-C. Nothing is left running afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg.sh

scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVA_TESTS=OFF >/dev/null
cmake --build build/release

mkdir -p .data
pg_port=${ORVA_PG_PORT:-55433}
pg_data="$root/.data/pg"
if [ "$(id -u)" -eq 0 ] && ! runuser -u postgres -- test -x "$root/.data"; then
  # As root the server runs as "postgres", which may not reach into this checkout (one under
  # /root, say). Its files then live where it can reach them, linked from .data/pg.
  pg_data="/var/lib/orva/$(printf %s "$root" | sha256sum | cut -c1-16)/pg"
  mkdir -p "$(dirname "$pg_data")"
  [ -L "$root/.data/pg" ] || [ ! -e "$root/.data/pg" ] && ln -sfn "$pg_data" "$root/.data/pg"
  echo "run: PostgreSQL data in $pg_data (the postgres user cannot reach $root)" >&2
fi
pg_start "$pg_data" "$pg_port"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pg_stop "$pg_data"
}
trap cleanup EXIT INT TERM

# Settings persist across runs; secrets are generated once and kept private. Values stand in
# double quotes, which the programs' loader strips, so that a shell reads the file the same way
# (`set -a; . ./.env; set +a`).
if [ ! -f .env ]; then
  umask 077
  cat >.env <<ENV
DB_CONN_STRING="host=127.0.0.1 port=$pg_port user=postgres dbname=postgres sslmode=disable"
ADMIN_API_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
ISSUER_PRIVATE_KEY_HEX="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
CURSOR_SECRET_KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
ENV
  chmod 600 .env
fi

echo "run: services are starting; Ctrl-C stops them" >&2
# All three run from the checkout's root: registry and usage read .env and migrations/ from
# there, dist serves cmd/dist/web with the sample release manifest of cmd/dist/storage. Each gets
# an operators' listener of its own (/metrics, /healthz, /readyz) from its environment, which
# wins over .env: one METRICS_ADDR in the shared .env would have the second program fail to
# bind it.
start() {
  local prog=$1 metrics=$2
  shift 2
  if [ -x "build/release/cmd/$prog/$prog" ]; then
    METRICS_ADDR=$metrics "build/release/cmd/$prog/$prog" "$@" &
    pids+=($!)
  fi
}
start registry 127.0.0.1:9180
start usage 127.0.0.1:9181
start dist 127.0.0.1:9182 -storage-dir cmd/dist/storage
if ((${#pids[@]} == 0)); then
  echo "run: no service programs are built yet" >&2
  exit 0
fi
wait
