#!/bin/sh
# Slow clients: a private PostgreSQL and the registry (Release build); plain clients (wrk, 8
# connections) on GET /v1/info and GET /v1/certificates/{id} measured alone (the anchor), then
# again while slowhttptest holds CONNS connections (default 4000) in slow-headers mode and then
# in slow-body mode (POST /v1/certificates, which reads its body). Prints each rate and its ratio
# to the rate alone.
# Then the same for nginx (2 workers, the registry's /v1/info bytes from a file, a buffered
# access log, 10-second header and body time-outs like the registry's read time-out), on
# GET /v1/info: slowhttptest and wrk share the machine's cores with the server, so nginx's ratio
# shows how much of the loss the attack's own CPU use explains. Its slow body is a POST to
# /v1/info, which nginx answers 405 after reading and dropping the body.
#
# usage: bench/slow/run.sh BUILD_DIR [CONNS] [SECONDS]     (run from a scratch directory)
# Needs slowhttptest, wrk and nginx (Debian packages), curl, python3 with the cryptography package.
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [CONNS] [SECONDS]}" && pwd)
conns=${2:-4000}
secs=${3:-15}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"
ulimit -n 20000
bench_start_pg
port=$(free_port)
url=http://127.0.0.1:$port
bench_start registry "$port"
registry=$started
[ -d seed ] || python3 "$src/bench/registry/make_bodies.py" 100 seed >/dev/null
"$src/bench/registry/seed_ids.sh" "$url" seed >/dev/null

rate() {  # requests per second of wrk's run on $1
  case $1 in
    info) wrk -t1 -c8 -d${secs}s "$url/v1/info" ;;
    nginx) wrk -t1 -c8 -d${secs}s "$nginx_url/v1/info" ;;
    query) IDS=ids.txt wrk -t1 -c8 -d${secs}s -s "$src/bench/outage/query.lua" "$url" ;;
  esac | sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}

# attack MODE BASE_URL BODY_PATH NAME=RATE_ALONE...: slowhttptest in MODE (headers: on
# /v1/info; body: POST to BODY_PATH declaring 64 KiB) against BASE_URL, and meanwhile each
# named rate, printed with its ratio to the rate alone.
attack() {
  mode=$1 base=$2 body_path=$3
  shift 3
  measures="$*"
  if [ "$mode" = headers ]; then
    set -- -H -u "$base/v1/info"
  else
    set -- -B -u "$base$body_path" -t POST -s 65536
  fi
  # -i: seconds between follow-up bytes, -x: their most length, -r: new connections per second.
  slowhttptest "$@" -c "$conns" -r 1000 -i 5 -x 24 -p 5 -l $((4 * secs + 20)) \
    > "slow_${base##*:}_$mode.log" 2>&1 &
  slow=$!
  bench_pids="$bench_pids $slow"
  sleep 8  # let the connections build up
  line="slow $mode ($(ss -Htn state established "( dport = :${base##*:} )" | wc -l) connections open at the start):"
  for m in $measures; do
    r=$(rate "${m%%=*}")
    line="$line ${m%%=*} $r/s (ratio $(echo "$r / ${m#*=}" | bc -l | cut -c1-4))"
  done
  kill "$slow" 2>/dev/null || true
  wait "$slow" 2>/dev/null || true
  echo "$line"
  sleep 12  # the server's read time-out closes what is left
}

info0=$(rate info)
query0=$(rate query)
echo "registry alone: info (GET /v1/info) $info0/s, query (GET /v1/certificates/{id}) $query0/s"
for mode in headers body; do
  attack $mode "$url" /v1/certificates "info=$info0" "query=$query0"
done
kill -0 "$registry" && echo "registry still running"

# The anchor: nginx under the same attack.
root=$PWD/nginx
rm -rf "$root" && mkdir -p "$root"
chmod 755 "$root"  # nginx workers run unprivileged
curl -s -o "$root/info.json" "$url/v1/info"
chmod 644 "$root/info.json"
nginx_port=$(free_port)
nginx_url=http://127.0.0.1:$nginx_port
cat > "$root/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile 20000;
daemon off;
pid $root/nginx.pid;
error_log $root/error.log crit;
events { worker_connections 10000; }
http {
  server_tokens off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  client_header_timeout 10s;
  client_body_timeout 10s;
  access_log $root/access.log combined buffer=64k flush=1s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /v1/info { default_type application/json; alias $root/info.json; }
  }
}
EOF
/usr/sbin/nginx -c "$root/nginx.conf" -p "$root" &
bench_pids="$bench_pids $!"
for _ in $(seq 50); do curl -s -o /dev/null "$nginx_url/v1/info" && break; sleep 0.1; done
nginx0=$(rate nginx)
echo "nginx alone: nginx (GET /v1/info) $nginx0/s"
for mode in headers body; do
  attack $mode "$nginx_url" /v1/info "nginx=$nginx0"
done
