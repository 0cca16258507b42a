#!/usr/bin/env bash
# Checks the deployment kit under deploy/ with the tools that run it:
#   - every systemd unit passes `systemd-analyze verify` without a single complaint (in a scratch
#     root that holds the programs where the units expect them, /opt/orva/bin);
#   - every unit's `systemd-analyze security` exposure stays at or below $max_exposure (measured
#     offline: no running systemd is needed);
#   - every unit's LimitNOFILE leaves room for the default connection cap and database pool;
#   - the nginx front configuration passes `nginx -t`, without a warning, included from a copy of
#     Debian's stock /etc/nginx (with a throw-away self-signed certificate in place of
#     /etc/orva/tls/);
#   - the Prometheus alerting rules pass `promtool check rules` and their unit tests
#     (`promtool test rules`).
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
# ExecReload= of orva-dist.service.
mkdir -p "$sysroot/bin" && printf '#!/bin/sh\n' >"$sysroot/bin/kill" && chmod 755 "$sysroot/bin/kill"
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

# Descriptors: the default connection cap (HTTP_MAX_CONNECTIONS, 10000) plus the largest
# database pool (DB_MAX_OPEN_CONNS, 25 by default) and the programs' reserve of 64 must fit
# under each unit's LimitNOFILE, or the programs lower their cap at start.
need_fds=$((10000 + 25 + 64))
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  nofile=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
  if [ -z "$nofile" ] || ((nofile < need_fds)); then
    echo "check-deploy: $name: LimitNOFILE=${nofile:-unset} is below $need_fds" >&2
    fail=1
  fi
done

# nginx front, included the way an operator installs it: a copy of this host's /etc/nginx (the
# stock nginx.conf of Debian's nginx package, which sets ssl_protocols, ssl_prefer_server_ciphers,
# access_log and gzip in its http block, and includes conf.d/*.conf and sites-enabled/*) with
# orva.conf in conf.d/. Only the paths of the copy, the pid file, the logs and the certificates
# are rewritten, so a directive that clashes with the stock file fails here as it would there.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
ngx=$scratch/nginx
stock=/etc/nginx/nginx.conf
if [ ! -f "$stock" ]; then
  echo "check-deploy: $stock missing (install the nginx package)" >&2
  exit 1
fi
# Say so when the host's copy is no longer the one the package shipped.
stock_md5=$(dpkg-query -W -f='${Conffiles}\n' nginx-common 2>/dev/null |
  awk '$1 == "/etc/nginx/nginx.conf" { print $2 }')
if [ -n "$stock_md5" ] && [ "$(md5sum <"$stock" | cut -d' ' -f1)" != "$stock_md5" ]; then
  echo "check-deploy: note: $stock differs from the one nginx-common shipped" >&2
fi
mkdir -p "$ngx/tls" "$ngx/tmp" "$ngx/log"
cp -a /etc/nginx "$ngx/etc"
# load_module names modules relative to the prefix (Debian: /usr/share/nginx/modules).
ln -s /usr/share/nginx/modules "$ngx/modules"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=orva.test \
  -keyout "$ngx/tls/privkey.pem" -out "$ngx/tls/fullchain.pem" 2>/dev/null
sed "s#/etc/orva/tls/#$ngx/tls/#g" "$root/deploy/nginx/orva.conf" >"$ngx/etc/conf.d/orva.conf"
sed -e "s#/etc/nginx/#$ngx/etc/#g" -e "s#^pid .*#pid $ngx/nginx.pid;#" \
  -e "s#/var/log/nginx/#$ngx/log/#g" "$stock" >"$ngx/etc/nginx.conf"
# Temporary folders where an unprivileged run can write (nginx creates them at start).
cat >"$ngx/etc/conf.d/00-check-paths.conf" <<NGINX
client_body_temp_path $ngx/tmp/body;
proxy_temp_path $ngx/tmp/proxy;
fastcgi_temp_path $ngx/tmp/fastcgi;
uwsgi_temp_path $ngx/tmp/uwsgi;
scgi_temp_path $ngx/tmp/scgi;
NGINX
# A warning (a duplicate value, an ignored directive) fails the check as an error does.
out=$("$nginx" -t -p "$ngx" -c "$ngx/etc/nginx.conf" -e "$ngx/log/error.log" 2>&1) && ok=1 || ok=0
extra=$(echo "$out" | grep -v 'syntax is ok\|test is successful' || true)
if ((ok)) && [ -z "$extra" ]; then
  echo "check-deploy: nginx -t (in the stock nginx.conf) OK"
else
  echo "check-deploy: nginx -t (in the stock nginx.conf):" >&2
  echo "$out" >&2
  fail=1
fi

# Prometheus alerting rules.
if out=$(promtool check rules "$root/deploy/prometheus/orva.rules.yml" 2>&1); then
  echo "check-deploy: promtool check rules OK"
else
  echo "check-deploy: promtool check rules:" >&2
  echo "$out" >&2
  fail=1
fi
# The example configuration, with its rule file where this checkout has it.
sed "s#/etc/prometheus/orva.rules.yml#$root/deploy/prometheus/orva.rules.yml#" \
  "$root/deploy/prometheus/prometheus.example.yml" >"$scratch/prometheus.yml"
if out=$(promtool check config "$scratch/prometheus.yml" 2>&1); then
  echo "check-deploy: promtool check config (prometheus.example.yml) OK"
else
  echo "check-deploy: promtool check config (prometheus.example.yml):" >&2
  echo "$out" >&2
  fail=1
fi
if out=$(cd "$root/deploy/prometheus" && promtool test rules orva.rules.test.yml 2>&1); then
  echo "check-deploy: promtool test rules OK"
else
  echo "check-deploy: promtool test rules:" >&2
  echo "$out" >&2
  fail=1
fi

exit $fail
