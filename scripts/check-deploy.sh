#!/usr/bin/env bash
# Checks the deployment kit under deploy/ with the tools that run it:
#   - every systemd unit passes `systemd-analyze verify` without a single complaint (in a scratch
#     root that holds the programs where the units expect them, /opt/orva/bin);
#   - every unit's `systemd-analyze security` exposure stays at or below $max_exposure (measured
#     offline: no running systemd is needed);
#   - the nginx front configuration passes `nginx -t` (with a throw-away self-signed certificate
#     in place of /etc/orva/tls/).
# Prints the exposure scores; exit status 0 only when every check passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
max_exposure=${MAX_EXPOSURE:-2.0}
scratch=$(mktemp -d /tmp/orva-deploy-check.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail=0

# systemd units.
sysroot=$scratch/root
mkdir -p "$sysroot/opt/orva/bin" "$sysroot/etc/systemd/system" "$sysroot/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$sysroot/usr/lib/systemd/"
for prog in registry usage dist; do
  printf '#!/bin/sh\n' >"$sysroot/opt/orva/bin/$prog"
  chmod 755 "$sysroot/opt/orva/bin/$prog"
done
units=()
for unit in "$root"/deploy/systemd/*.service; do
  cp "$unit" "$sysroot/etc/systemd/system/"
  units+=("$sysroot/etc/systemd/system/$(basename "$unit")")
done
# Unknown or misspelt settings are only warnings to systemd: any output at all is a failure.
if ! out=$(systemd-analyze verify --man=no --root="$sysroot" "${units[@]}" 2>&1) || [ -n "$out" ]; then
  echo "check-deploy: systemd-analyze verify:" >&2
  echo "$out" >&2
  fail=1
else
  echo "check-deploy: systemd-analyze verify: ${#units[@]} units OK"
fi
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  score=$(systemd-analyze security --offline=true --root="$sysroot" "$name" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  if [ -z "$score" ]; then
    echo "check-deploy: no exposure score for $name" >&2
    fail=1
  elif awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s > m) }'; then
    echo "check-deploy: $name exposure $score is above $max_exposure" >&2
    fail=1
  else
    echo "check-deploy: $name exposure $score"
  fi
done

# nginx front.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
ngx=$scratch/nginx
mkdir -p "$ngx/tls" "$ngx/tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=orva.test \
  -keyout "$ngx/tls/privkey.pem" -out "$ngx/tls/fullchain.pem" 2>/dev/null
sed "s#/etc/orva/tls/#$ngx/tls/#g" "$root/deploy/nginx/orva.conf" >"$ngx/orva.conf"
cat >"$ngx/nginx.conf" <<NGINX
pid $ngx/nginx.pid;
error_log stderr;
events { worker_connections 64; }
http {
  client_body_temp_path $ngx/tmp;
  proxy_temp_path $ngx/tmp;
  fastcgi_temp_path $ngx/tmp;
  uwsgi_temp_path $ngx/tmp;
  scgi_temp_path $ngx/tmp;
  include $ngx/orva.conf;
}
NGINX
if out=$("$nginx" -t -p "$ngx" -c "$ngx/nginx.conf" 2>&1); then
  echo "check-deploy: nginx -t OK"
else
  echo "check-deploy: nginx -t:" >&2
  echo "$out" >&2
  fail=1
fi
exit $fail
