#!/usr/bin/env bash
# Load run: the static-like routes of the registry and of dist against nginx serving the very
# same bytes, side by side in one run.
#
# usage: bench/static/run.sh BUILD_DIR [RUNS]     (run from a scratch directory)
#   BUILD_DIR  a Release build holding cmd/registry/registry and cmd/dist/dist
#   RUNS       how many times the whole list of routes is measured (default 1)
# Environment: DURATION (wrk run per server and route, default 10s), CONNS (default 64),
# ROUTES (a space-separated subset of the names below, default all), BASE_BUILD (another
# build, e.g. of the code before a change: its programs are measured too, in the same run),
# NGINX_WORKERS (nginx's worker processes, default 2), IO_THREADS (the programs'
# HTTP_IO_THREADS, default unset: the programs' default, one per hardware thread up to 4).
#
# Starts a private PostgreSQL (the registry needs one to start), the registry, dist and an nginx
# (2 workers, keep-alive without a request limit, sendfile, open-file cache) whose locations
# answer each route with the body the program itself answered, fetched at the start, and the
# program's own extra headers. The registry routes are anchored to nginx with a buffered access
# log, as the registry writes one log line per request; dist writes none, so its nginx
# locations have none either. Each route is loaded with wrk against the program, then against
# nginx, and the ratio program/nginx is printed. check.lua counts unexpected statuses, so a
# fast stream of errors cannot pass for throughput. Loopback only; every wrk run is bounded;
# everything started here is stopped at the end.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-1}
duration=${DURATION:-10s}
conns=${CONNS:-64}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"

# name  program  path  (the name is also the nginx file name)
routes_all="
reg-info     registry /v1/info
reg-landing  registry /
reg-favicon  registry /favicon.ico
reg-logo     registry /assets/ov-transparent.png
dist-info    dist     /v1/info
dist-latest  dist     /api/latest
dist-products dist    /api/v2/products
dist-integrations dist /api/v2/integrations
dist-redirect dist    /download/windows/latest
"
wanted=${ROUTES:-}
nginx_workers=${NGINX_WORKERS:-2}
if [ -n "${IO_THREADS:-}" ]; then export HTTP_IO_THREADS=$IO_THREADS; fi
echo "nginx worker processes: $nginx_workers; Orva I/O threads: ${IO_THREADS:-the default, $(n=$(nproc); [ "$n" -gt 4 ] && n=4; echo $n)}"

bench_start_pg
base_reg_port="" base_dist_port=""
if [ -n "${BASE_BUILD:-}" ]; then
  base=$(cd "$BASE_BUILD" && pwd)
  base_reg_port=$(free_port)
  build_=$build build=$base
  bench_start registry "$base_reg_port"
  build=$build_
  mv registry.log registry-base.log
  base_dist_port=$(free_port)
  "$base/cmd/dist/dist" -port "$base_dist_port" -storage-dir "$src/cmd/dist/storage" 2>dist-base.log &
  bench_pids="$bench_pids $!"
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$base_dist_port/api/latest" && break; sleep 0.1; done
fi
reg_port=$(free_port)
bench_start registry "$reg_port"
dist_port=$(free_port)
"$build/cmd/dist/dist" -port "$dist_port" -storage-dir "$src/cmd/dist/storage" 2>dist.log &
bench_pids="$bench_pids $!"
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$dist_port/api/latest" && break; sleep 0.1; done

root=$PWD/nginx
rm -rf "$root" && mkdir -p "$root/files"
chmod 755 "$root" "$root/files"  # nginx workers run unprivileged
# One nginx server per program (both have a /v1/info).
nginx_reg_port=$(free_port)
nginx_dist_port=$(free_port)
declare -A locations=([registry]="" [dist]="")
selected=""
while read -r name program path; do
  [ -n "$name" ] || continue
  if [ -n "$wanted" ] && ! [[ " $wanted " == *" $name "* ]]; then continue; fi
  selected="$selected $name"
  port=$reg_port
  [ "$program" = dist ] && port=$dist_port
  curl -s -D "$root/$name.head" -o "$root/files/$name" "http://127.0.0.1:$port$path"
  status=$(awk 'NR == 1 {print $2}' "$root/$name.head")
  log="access_log off;"
  [ "$program" = registry ] && log="access_log $PWD/nginx-access.log reglog buffer=64k flush=1s;"
  if [ "$status" = 302 ] || [ "$status" = 301 ]; then
    location=$(tr -d '\r' < "$root/$name.head" | awk 'tolower($1) == "location:" {print $2}')
    location=${location#http://127.0.0.1:$port}
    locations[$program]="${locations[$program]}
    location = $path { $log return $status $location; }"
    continue
  fi
  type=$(tr -d '\r' < "$root/$name.head" | awk -F': ' 'tolower($1) == "content-type" {print $2}')
  # The program's own headers besides the ones nginx writes itself.
  extra=$(tr -d '\r' < "$root/$name.head" | awk -F': ' 'NR > 1 && NF >= 2 {
      n = tolower($1)
      if (n == "date" || n == "content-length" || n == "content-type" || n == "connection") next
      v = substr($0, length($1) + 3); gsub(/"/, "\\\"", v)
      printf "add_header %s \"%s\"; ", $1, v }')
  # A path ending in "/" names a directory to nginx's static module: serve the file through
  # try_files (one cached look-up) instead of alias.
  serve="alias $root/files/$name;"
  [[ "$path" == */ ]] && serve="root $root/files; try_files /$name =404;"
  locations[$program]="${locations[$program]}
    location = $path { $log default_type \"$type\"; $extra $serve }"
done <<< "$routes_all"

cat > "$root/nginx.conf" <<EOF
worker_processes $nginx_workers;
daemon off;
pid $root/nginx.pid;
error_log $root/error.log warn;
events { worker_connections 4096; }
http {
  server_tokens off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  etag off;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  open_file_cache max=64 inactive=60s;
  open_file_cache_valid 60s;
  log_format reglog escape=json '{"duration_ms":\$request_time,"level":"INFO",'
    '"method":"\$request_method","path":"\$uri","remote_ip":"\$remote_addr",'
    '"request_id":"\$request_id","timestamp":"\$time_iso8601"}';
  server {
    listen 127.0.0.1:$nginx_reg_port;${locations[registry]}
  }
  server {
    listen 127.0.0.1:$nginx_dist_port;${locations[dist]}
  }
}
EOF
/usr/sbin/nginx -c "$root/nginx.conf" -p "$root" &
bench_pids="$bench_pids $!"
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_dist_port/" && break; sleep 0.1; done

# The same body from both servers, or the comparison means nothing.
for name in $selected; do
  read -r program path < <(awk -v n="$name" '$1 == n {print $2, $3}' <<< "$routes_all")
  status=$(awk 'NR == 1 {print $2}' "$root/$name.head")
  [ "$status" = 200 ] || continue
  nport=$nginx_reg_port
  [ "$program" = dist ] && nport=$nginx_dist_port
  cmp -s "$root/files/$name" <(curl -s "http://127.0.0.1:$nport$path") ||
    { echo "nginx answers $path with other bytes" >&2; exit 1; }
done

cpu_ticks() {  # pids -> user+system clock ticks used so far
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}

rate() {  # url pids... -> "requests/s cpu-microseconds-per-request"; wrk's report goes to wrk.log
  local out url=$1 t0 t1
  shift
  t0=$(cpu_ticks "$@")
  out=$(wrk -t2 -c"$conns" -d"$duration" -s "$src/bench/dist/check.lua" "$url")
  t1=$(cpu_ticks "$@")
  echo "== $url" >> wrk.log
  echo "$out" >> wrk.log
  if ! grep -q '^unexpected statuses: 0$' <<< "$out"; then echo "unexpected answers from $url" >&2; fi
  awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '/requests in/ {n = $1}
      /Requests\/sec/ {printf "%s %.1f\n", $2, ticks / hz * 1e6 / n}' <<< "$out"
}
pid_on() {  # port -> the pid listening there (for nginx: its workers)
  local p
  p=$(ss -Htlnp "sport = :$1" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u)
  echo $p
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  for name in $selected; do
    read -r program path < <(awk -v n="$name" '$1 == n {print $2, $3}' <<< "$routes_all")
    port=$reg_port nport=$nginx_reg_port
    [ "$program" = dist ] && port=$dist_port nport=$nginx_dist_port
    read -r ours ours_cpu < <(rate "http://127.0.0.1:$port$path" $(pid_on "$port"))
    read -r theirs theirs_cpu < <(rate "http://127.0.0.1:$nport$path" $(pid_on "$nport"))
    before=""
    if [ -n "$base_reg_port" ]; then
      bport=$base_reg_port
      [ "$program" = dist ] && bport=$base_dist_port
      read -r b b_cpu < <(rate "http://127.0.0.1:$bport$path" $(pid_on "$bport"))
      before=$(awk -v a="$b" -v n="$theirs" -v c="$b_cpu" \
        'BEGIN {printf "  base %6.0f/s %5.1fus ratio %.2f", a, c, a / n}')
    fi
    printf 'run %d %-17s %-8s %6.0f/s %5.1fus  nginx %6.0f/s %5.1fus  ratio %.2f  cpu/req %.2f%s  (load %s)\n' \
      "$run" "$name" "$program" "$ours" "$ours_cpu" "$theirs" "$theirs_cpu" \
      "$(awk -v a="$ours" -v b="$theirs" 'BEGIN {print a / b}')" \
      "$(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN {print a / b}')" \
      "$before" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
