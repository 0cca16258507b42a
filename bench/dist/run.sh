#!/usr/bin/env bash
# Load run: dist against nginx on GET /api/latest and on one download redirect.
# Usage: bench/dist/run.sh [path/to/release/dist]   (build with -DCMAKE_BUILD_TYPE=Release)
# Loopback only; every wrk run is bounded (-d10s) and both servers are stopped at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
dist_bin="${1:-$repo/build/h-dist-rel/cmd/dist/dist}"
dist_port="${DIST_BENCH_PORT:-18181}"
nginx_port="${NGINX_BENCH_PORT:-18182}"
duration="${DURATION:-10s}"
work="$(mktemp -d /tmp/dist-bench.XXXXXX)"
chmod 755 "$work"  # nginx workers run unprivileged
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

"$dist_bin" -port "$dist_port" -storage-dir "$repo/cmd/dist/storage" 2>"$work/dist.log" &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$dist_port/api/latest" -o "$work/latest.json" && break; sleep 0.1; done
location="$(curl -s -o /dev/null -w '%{redirect_url}' "http://127.0.0.1:$dist_port/download/windows/latest")"
location="${location#http://127.0.0.1:$dist_port}"

sed -e "s|@PORT@|$nginx_port|; s|@ROOT@|$work|g; s|@LOCATION@|$location|" "$here/nginx.conf.in" > "$work/nginx.conf"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/api/latest" -o /dev/null && break; sleep 0.1; done
cmp <(curl -s "http://127.0.0.1:$nginx_port/api/latest") "$work/latest.json"

run() {  # name url
  local out
  out="$(wrk -t2 -c64 -d"$duration" -s "$here/check.lua" "$2")"
  echo "$out" | sed "s/^/  /"
  echo "$1 $(echo "$out" | awk '/Requests\/sec/ {print $2}')" >> "$work/rates"
}
for target in /api/latest /download/windows/latest; do
  echo "== dist  GET $target"; run "dist$target" "http://127.0.0.1:$dist_port$target"
  echo "== nginx GET $target"; run "nginx$target" "http://127.0.0.1:$nginx_port$target"
done
echo "== requests/s and ratio dist/nginx"
awk '{split($1, a, "/"); key = substr($1, index($1, "/")); rate[a[1], key] = $2; keys[key] = 1}
     END {for (k in keys) printf "%-26s dist %10.0f  nginx %10.0f  ratio %.2f\n", k,
          rate["dist", k], rate["nginx", k], rate["dist", k] / rate["nginx", k]}' "$work/rates"
