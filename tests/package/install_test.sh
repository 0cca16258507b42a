#!/usr/bin/env bash
# Install test of the Debian packages in build/packages/ (scripts/package.sh builds them; the
# test command runs it before CTest). Without installing anything on this machine:
#
#   - the packages hold what an installation needs (programs, units, settings as conffiles with
#     mode 0600, the sysusers.d file, migrations, the nginx example) and runtime dependencies
#     computed from the programs;
#   - unpacked into a scratch root (dpkg-deb -x), the settings as shipped do not start the
#     registry (no placeholder works as a key); the packages' own postinst, run for a first
#     installation into that root (DPKG_ROOT), fills each empty secret with 64 fresh
#     hexadecimal digits, mode 0600; the filler run again, or an upgrade's postinst, changes
#     nothing;
#   - the three programs start from the unpacked layout (working directory /opt/orva, as the
#     units say) with the packaged settings, secrets included, against the test PostgreSQL
#     (ORVA_TEST_PG_DSN; only addresses, the database and the usage verification key are
#     overridden); each answers /readyz 200 and one real request: the registry a revocation
#     under the generated admin key and its identity under the generated issuer seed, the usage
#     service a batch signed with the packaged orvactl, dist its release manifest;
#   - the packaged nginx front passes `nginx -t` included from the nginx package's own
#     /etc/nginx/nginx.conf (conf.d/ and sites-enabled/ pointed at scratch copies);
#   - systemd-sysusers creates the orva account in the scratch root; the packaged units pass
#     `systemd-analyze verify` silently and score at most $MAX_EXPOSURE on
#     `systemd-analyze security --offline=true`;
#   - dpkg itself, into a second scratch root with its own database (dpkg --root): installing
#     creates the account, fills in the secrets and enables no unit; reinstalling, and removing
#     then installing again, keep the settings as they were; purging deletes settings and
#     programs.
#
# Exit status 0 only when every check passes; every failure is named on standard error.
set -euo pipefail
src=${ORVA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
pkgs=${ORVA_PACKAGES_DIR:-$src/build/packages}
dsn=${ORVA_TEST_PG_DSN:?ORVA_TEST_PG_DSN names the test PostgreSQL server}
max_exposure=${MAX_EXPOSURE:-2.0}

failures=0
fail() {
  echo "install_test: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "install_test: ok: $*"; }

scratch=$(mktemp -d /tmp/orva-install-test.XXXXXX)
root=$scratch/root
pids=()
db=""
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$db" ] && psql "$dsn" -qAt -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

# --- The packages -------------------------------------------------------------------------------
declare -A deb
for name in orva-common orva-registry orva-usage orva-dist orvactl; do
  files=("$pkgs/${name}"_*.deb)
  if [ ! -f "${files[0]}" ] || [ "${#files[@]}" -ne 1 ]; then
    echo "install_test: expected one $name package in $pkgs (run scripts/package.sh)" >&2
    exit 1
  fi
  deb[$name]=${files[0]}
  dpkg-deb -x "${files[0]}" "$root"
  mkdir -p "$scratch/control/$name"
  dpkg-deb -e "${files[0]}" "$scratch/control/$name"
done

for name in orva-registry orva-usage orva-dist orvactl; do
  depends=$(dpkg-deb -f "${deb[$name]}" Depends)
  # dpkg-shlibdeps ran: the C library and the TLS library are named with versions.
  if [[ "$depends" == *"libc6 (>="* && "$depends" == *"libssl3 (>="* ]]; then
    pass "$name depends on its runtime libraries"
  else
    fail "$name: Depends lacks computed library dependencies: $depends"
  fi
done
for name in orva-registry orva-usage; do
  depends=$(dpkg-deb -f "${deb[$name]}" Depends)
  [[ "$depends" == *"libpq5 (>="* ]] || fail "$name: Depends lacks libpq5: $depends"
done
for program in registry usage dist; do
  name=orva-$program
  version=$(dpkg-deb -f "${deb[$name]}" Version)
  [[ "$(dpkg-deb -f "${deb[$name]}" Depends)" == *"orva-common (= $version)"* ]] ||
    fail "$name does not depend on orva-common of its own version"
  grep -qx "/etc/orva/$program.env" "$scratch/control/$name/conffiles" ||
    fail "$name: /etc/orva/$program.env is not a conffile"
  listing=$(dpkg-deb -c "${deb[$name]}")
  grep -Eq "^-rw------- root/root .* \./etc/orva/$program\.env$" <<<"$listing" ||
    fail "$name: /etc/orva/$program.env is not root's with mode 0600"
  for f in opt/orva/bin/$program lib/systemd/system/orva-$program.service; do
    [ -e "$root/$f" ] || fail "$name: /$f missing"
  done
  # The postinst leaves the unit disabled and stopped on installation.
  if grep -v '^[[:space:]]*#' "$scratch/control/$name/postinst" |
    grep -Eq 'systemctl[^|]*(enable|start)|deb-systemd-invoke (start|restart)'; then
    fail "$name: the postinst enables or starts the service"
  fi
done
for f in usr/lib/sysusers.d/orva.conf usr/bin/orvactl opt/orva/migrations/001_init.sql \
  usr/share/doc/orva-common/examples/nginx/orva.conf usr/share/doc/orva-common/operations.md \
  usr/share/man/man1/orvactl.1.gz; do
  [ -e "$root/$f" ] || fail "/$f missing"
done
if diff -r "$src/migrations" "$root/opt/orva/migrations" >/dev/null; then
  pass "the packaged migrations are the source tree's"
else
  fail "the packaged migrations differ from migrations/"
fi

# --- Secrets ------------------------------------------------------------------------------------
env_dir=$root/etc/orva
tool=/opt/orva/libexec/orva-fill-secrets
# Six distinct free ports (all held open until each is known).
ports() { python3 -c 'import socket
held = [socket.socket() for _ in range('"$1"')]
for s in held: s.bind(("127.0.0.1", 0))
for s in held: print(s.getsockname()[1])'; }
mapfile -t free < <(ports 6)
reg_port=${free[0]} usage_port=${free[1]} dist_port=${free[2]}
reg_ops=${free[3]} usage_ops=${free[4]} dist_ops=${free[5]}

db=orva_install_test_$$
psql "$dsn" -qAt -c "CREATE DATABASE $db" >/dev/null
db_dsn=$(sed -E "s/(^| )dbname=[^ ]*/\1dbname=$db/" <<<"$dsn")
[[ "$db_dsn" == *"dbname=$db"* ]] || db_dsn="$dsn dbname=$db"

# Runs a packaged program as its unit does: the settings file's variables in an otherwise empty
# environment, working directory /opt/orva (of the scratch root); then NAME=VALUE overrides.
# run_program waits for it (at most RUN_TIMEOUT seconds); start_program leaves it running (its
# process id in pids: the subshell becomes the program through exec).
program_command() {
  local program=$1
  shift
  cd "$root/opt/orva"
  exec ${RUN_TIMEOUT:+timeout "$RUN_TIMEOUT"} env -i PATH=/usr/bin:/bin bash -c \
    'set -a; . "$0"; for kv in "$@"; do export "$kv"; done; set +a; exec "$PROG"' \
    "$env_dir/$program.env" "$@" PROG="$root/opt/orva/bin/$program"
}
run_program() {
  local program=$1 log=$2
  shift 2
  (program_command "$program" "$@") >"$log" 2>&1
}
start_program() {
  local program=$1 log=$2
  shift 2
  (program_command "$program" "$@") >"$log" 2>&1 &
  pids+=($!)
}

# As shipped, the settings hold no usable key: the registry refuses to start.
if RUN_TIMEOUT=20 run_program registry "$scratch/unfilled.log" DB_CONN_STRING="$db_dsn" \
  SERVER_PORT="127.0.0.1:$reg_port" METRICS_ADDR="127.0.0.1:$reg_ops"; then
  fail "the registry started with the settings as shipped (unfilled secrets)"
elif grep -q FATAL "$scratch/unfilled.log"; then
  pass "the registry refuses the settings as shipped: $(grep -m1 FATAL "$scratch/unfilled.log" | cut -c1-160)"
else
  fail "the registry ended without a configuration error on the settings as shipped: $(tail -n 3 "$scratch/unfilled.log")"
fi

# The secrets, filled in by the packages' own postinst, run for a first installation into the
# scratch root (DPKG_ROOT: it then leaves the running system's systemd alone).
for program in registry usage dist; do
  if ! DPKG_ROOT=$root sh "$scratch/control/orva-$program/postinst" configure 2>>"$scratch/fill.log"; then
    fail "orva-$program's postinst failed: $(cat "$scratch/fill.log")"
  fi
done
grep -q "registry.env: generated" "$scratch/fill.log" ||
  fail "the postinst did not report the generated secrets: $(cat "$scratch/fill.log")"
declare -A secret
for pair in registry:CURSOR_SECRET_KEY registry:ADMIN_API_KEY registry:ISSUER_PRIVATE_KEY_HEX \
  usage:CURSOR_SECRET_KEY; do
  program=${pair%%:*} key=${pair#*:}
  value=$(sed -n "s/^$key=\"\\(.*\\)\"\$/\\1/p" "$env_dir/$program.env")
  if [[ "$value" =~ ^[0-9a-f]{64}$ ]]; then
    secret[$pair]=$value
  else
    fail "$program.env: $key is not 64 hexadecimal digits after filling in"
  fi
done
if [ "$(printf '%s\n' "${secret[@]}" | sort -u | wc -l)" -eq 4 ]; then
  pass "four distinct secrets generated"
else
  fail "the generated secrets are not four distinct values"
fi
for program in registry usage; do
  perms=$(stat -c '%a %u' "$env_dir/$program.env")
  [ "$perms" = "600 $(id -u)" ] || fail "$program.env after filling in: mode/owner $perms"
done
cp -a "$env_dir" "$scratch/filled"
"$root$tool" "$env_dir"/*.env 2>>"$scratch/fill.log"
DPKG_ROOT=$root sh "$scratch/control/orva-registry/postinst" configure 0.0.1 2>>"$scratch/fill.log"
if diff -r "$scratch/filled" "$env_dir" >/dev/null; then
  pass "filling in again, and the postinst of an upgrade, change nothing"
else
  fail "a second run of the secrets filler or an upgrade's postinst changed the settings"
fi

# --- The programs -------------------------------------------------------------------------------
orvactl=$root/usr/bin/orvactl
keys=$("$orvactl" keygen)
seed=$(sed -n 's/^seed=//p' <<<"$keys")
usage_key=$(sed -n 's/^public_key=//p' <<<"$keys")
storage=$scratch/downloads
mkdir -p "$storage"
cp "$src/cmd/dist/storage/release.json" "$storage/"

start_program registry "$scratch/registry.log" DB_CONN_STRING="$db_dsn" \
  SERVER_PORT="127.0.0.1:$reg_port" METRICS_ADDR="127.0.0.1:$reg_ops"
start_program usage "$scratch/usage.log" DB_CONN_STRING="$db_dsn" \
  USAGE_SERVICE_PORT=":$usage_port" METRICS_ADDR="127.0.0.1:$usage_ops" \
  USAGE_VERIFY_PUBLIC_KEY_HEX="$usage_key"
start_program dist "$scratch/dist.log" DIST_PORT="$dist_port" DIST_STORAGE_PATH="$storage" \
  METRICS_ADDR="127.0.0.1:$dist_ops"

ready() {
  local program=$1 port=$2 code=""
  for _ in $(seq 1 150); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/readyz" || true)
    [ "$code" = 200 ] && return 0
    sleep 0.2
  done
  echo "last /readyz answer: ${code:-none}; log:" >&2
  tail -n 20 "$scratch/$program.log" >&2
  return 1
}
for pair in registry:$reg_ops usage:$usage_ops dist:$dist_ops; do
  if ready "${pair%%:*}" "${pair#*:}"; then
    pass "${pair%%:*} /readyz 200"
  else
    fail "${pair%%:*} did not become ready"
  fi
done

# Registry: the generated admin key is the one it checks (a revocation of an unknown certificate
# gets past the key to the database: 404), another key is refused (403).
revoke() {
  curl -s -o "$scratch/revoke.json" -w '%{http_code}' -X POST -H "Authorization: Bearer $1" \
    -H 'Content-Type: application/json' --data '{"reason_code":"TEST"}' \
    "http://127.0.0.1:$reg_port/v1/certificates/$(printf '0%.0s' $(seq 64))/revoke" || true
}
code=$(revoke "${secret[registry:ADMIN_API_KEY]}")
if [ "$code" = 404 ] && grep -q '"not_found"' "$scratch/revoke.json"; then
  pass "registry: revocation under the generated admin key reaches the database (404)"
else
  fail "registry: revocation under the generated admin key: $code $(cat "$scratch/revoke.json")"
fi
code=$(revoke "$(printf 'f%.0s' $(seq 64))")
[ "$code" = 403 ] || fail "registry: revocation under another key: $code (want 403)"
# Its identity carries the public half of the generated issuer seed.
# (PKCS #8 DER of an Ed25519 seed: a fixed 16-byte prefix, then the seed.)
der_hex=302e020100300506032b657004220420${secret[registry:ISSUER_PRIVATE_KEY_HEX]}
# shellcheck disable=SC2059
want=$(printf "$(sed 's/../\\x&/g' <<<"$der_hex")" |
  openssl pkey -inform DER -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
identity=$(curl -s "http://127.0.0.1:$reg_port/v1/identity" || true)
if [[ -n "$want" && "$identity" == *"\"public_key\":\"$want\""* ]]; then
  pass "registry: /v1/identity publishes the generated issuer key"
else
  fail "registry: /v1/identity does not carry the generated key $want: $identity"
fi

# Usage: a record signed with the packaged orvactl counts.
asset=install-test-$$
printf '%s' "$seed" >"$scratch/client.seed"
printf '[{"asset_id":"%s","usage_count":5,"period_start":"2026-01-01T00:00:00Z","period_end":"2026-01-01T23:59:59Z"}]' \
  "$asset" >"$scratch/records.json"
"$orvactl" usage-sign --key-file "$scratch/client.seed" "$scratch/records.json" >"$scratch/batch.json"
sync=$(curl -s -H 'Content-Type: application/json' --data @"$scratch/batch.json" \
  "http://127.0.0.1:$usage_port/v1/usage/sync" || true)
stats=$(curl -s "http://127.0.0.1:$usage_port/v1/usage/stats/$asset" || true)
if [[ "$sync" == *'"processed_count":1'* && "$stats" == *'"total_usage_count":5'* ]]; then
  pass "usage: a signed batch counts ($stats)"
else
  fail "usage: sync answered $sync, stats $stats"
fi
stored=$(psql "$db_dsn" -qAt -c "SELECT total_usage_count FROM usage_stats WHERE asset_id = '$asset'" 2>&1 || true)
[ "$stored" = 5 ] || fail "usage: the total is not in PostgreSQL: $stored"

# Dist: the release manifest from the storage folder.
latest=$(curl -s "http://127.0.0.1:$dist_port/api/latest" || true)
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$storage/release.json")
if [[ "$latest" == *"\"version\":\"$version\""* ]]; then
  pass "dist: /api/latest serves release $version"
else
  fail "dist: /api/latest answered: ${latest:0:200}"
fi

for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()

# --- nginx front --------------------------------------------------------------------------------
# A file of the nginx-common package exactly as shipped: the installed one when dpkg's checksum
# says it is unmodified, else the copy inside the cached package.
stock_nginx_file() {
  local path=$1 out=$2 sum version cached
  sum=$(dpkg-query -W -f='${Conffiles}\n' nginx-common 2>/dev/null | awk -v p="$path" '$1 == p { print $2 }')
  if [ -n "$sum" ] && [ -f "$path" ] && [ "$(md5sum <"$path" | cut -d' ' -f1)" = "$sum" ]; then
    cp "$path" "$out"
    return 0
  fi
  version=$(dpkg-query -W -f='${Version}' nginx-common 2>/dev/null | sed 's/:/%3a/')
  cached=/var/cache/apt/archives/nginx-common_${version}_all.deb
  if [ -f "$cached" ]; then
    dpkg-deb --fsys-tarfile "$cached" | tar -xO ".$path" >"$out"
    return 0
  fi
  return 1
}
ngx=$scratch/nginx
mkdir -p "$ngx/conf.d" "$ngx/sites-enabled" "$ngx/tls"
if ! stock_nginx_file /etc/nginx/nginx.conf "$ngx/nginx.conf"; then
  fail "no stock /etc/nginx/nginx.conf of the nginx-common package (modified and no cached package)"
else
  stock_nginx_file /etc/nginx/sites-available/default "$ngx/sites-enabled/default" ||
    rm -f "$ngx/sites-enabled/default"
  grep -q 'include /etc/nginx/conf.d/\*.conf;' "$ngx/nginx.conf" ||
    fail "the stock nginx.conf no longer includes /etc/nginx/conf.d/*.conf"
  sed -i "s#include /etc/nginx/conf.d/\*.conf;#include $ngx/conf.d/*.conf;#;
          s#include /etc/nginx/sites-enabled/\*;#include $ngx/sites-enabled/*;#" "$ngx/nginx.conf"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=orva.test \
    -keyout "$ngx/tls/privkey.pem" -out "$ngx/tls/fullchain.pem" 2>/dev/null
  sed "s#/etc/orva/tls/#$ngx/tls/#g" "$root/usr/share/doc/orva-common/examples/nginx/orva.conf" \
    >"$ngx/conf.d/orva.conf"
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  # A warning fails too: a directive the stock file already sets merges or clashes.
  if out=$("$nginx" -t -c "$ngx/nginx.conf" 2>&1) && ! grep -q '\[warn\]' <<<"$out"; then
    pass "nginx -t: the packaged front under the stock nginx.conf"
  else
    fail "nginx -t with the stock nginx.conf: $out"
  fi
fi

# --- systemd ------------------------------------------------------------------------------------
if ! command -v systemd-analyze >/dev/null; then
  fail "systemd-analyze is not installed (the systemd package)"
else
  sysroot=$scratch/sysroot
  cp -a "$root" "$sysroot"
  mkdir -p "$sysroot/etc" "$sysroot/usr/lib/systemd"
  touch "$sysroot/etc/passwd" "$sysroot/etc/group"
  if systemd-sysusers --root="$sysroot" orva.conf >/dev/null 2>&1 &&
    grep -Eq '^orva:x:[0-9]+:[0-9]+:[^:]*:/nonexistent:/usr/sbin/nologin$' "$sysroot/etc/passwd" &&
    grep -q '^orva:' "$sysroot/etc/group"; then
    pass "systemd-sysusers creates the orva account and group"
  else
    fail "systemd-sysusers did not create the orva account: $(cat "$sysroot/etc/passwd")"
  fi
  cp -a /usr/lib/systemd/system "$sysroot/usr/lib/systemd/"
  # What the units run besides the programs comes from the packages' dependencies (dist's
  # ExecReload: /bin/kill, procps), which this root does not hold.
  install -D -m 755 "$(readlink -f /bin/kill)" "$sysroot/bin/kill"
  units=()
  for unit in "$root"/lib/systemd/system/orva-*.service; do
    units+=("$sysroot/lib/systemd/system/$(basename "$unit")")
  done
  [ "${#units[@]}" -eq 3 ] || fail "expected three units, found ${#units[@]}"
  if ! out=$(systemd-analyze verify --man=no --root="$sysroot" "${units[@]}" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  else
    pass "systemd-analyze verify: ${#units[@]} packaged units"
  fi
  for unit in "${units[@]}"; do
    name=$(basename "$unit")
    score=$(systemd-analyze security --offline=true --root="$sysroot" "$name" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    if [ -z "$score" ]; then
      fail "no exposure score for $name"
    elif awk -v s="$score" -v m="$max_exposure" 'BEGIN { exit !(s > m) }'; then
      fail "$name exposure $score is above $max_exposure"
    else
      pass "$name exposure $score"
    fi
  done
fi

# --- dpkg: install, reinstall, remove, purge --------------------------------------------------
# Into a scratch root of its own with its own package database (dpkg --root, maintainer scripts
# run with DPKG_ROOT, outside a chroot); the libraries the programs need are not in that
# database, hence --force-depends. Root only: dpkg sets owners.
if [ "$(id -u)" -ne 0 ]; then
  fail "the dpkg install, remove and purge checks need root"
else
  droot=$scratch/dpkg-root
  mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/etc"
  touch "$droot/var/lib/dpkg/status" "$droot/etc/passwd" "$droot/etc/group"
  run_dpkg() { dpkg --root="$droot" --force-script-chrootless --force-depends "$@" >>"$scratch/dpkg.log" 2>&1; }
  state() { dpkg --root="$droot" -s "$1" 2>/dev/null | sed -n 's/^Status: //p'; }
  if ! run_dpkg -i "${deb[@]}"; then
    fail "dpkg -i: $(tail -n 20 "$scratch/dpkg.log")"
  fi
  grep -q '^orva:' "$droot/etc/passwd" || fail "dpkg -i: no orva account"
  value=$(sed -n 's/^ADMIN_API_KEY="\(.*\)"$/\1/p' "$droot/etc/orva/registry.env")
  [[ "$value" =~ ^[0-9a-f]{64}$ ]] || fail "dpkg -i: ADMIN_API_KEY not generated: $value"
  [ "$(stat -c '%a %U' "$droot/etc/orva/registry.env")" = "600 root" ] ||
    fail "dpkg -i: registry.env is $(stat -c '%a %U' "$droot/etc/orva/registry.env")"
  if compgen -G "$droot/etc/systemd/system/*.wants/orva-*" >/dev/null; then
    fail "dpkg -i: a unit was enabled"
  fi
  cp -a "$droot/etc/orva" "$scratch/installed"
  run_dpkg -i "${deb[orva-registry]}" || fail "dpkg -i again: $(tail -n 5 "$scratch/dpkg.log")"
  run_dpkg -r orva-registry || fail "dpkg -r: $(tail -n 5 "$scratch/dpkg.log")"
  if [ -e "$droot/opt/orva/bin/registry" ] || [ "$(state orva-registry)" != "deinstall ok config-files" ]; then
    fail "dpkg -r: orva-registry not removed ($(state orva-registry))"
  fi
  run_dpkg -i "${deb[orva-registry]}" || fail "dpkg -i after -r: $(tail -n 5 "$scratch/dpkg.log")"
  if diff -r "$scratch/installed" "$droot/etc/orva" >/dev/null; then
    pass "dpkg: reinstalling, and removing then installing, keep the settings and their secrets"
  else
    fail "dpkg: the settings changed over reinstallation or removal"
  fi
  run_dpkg -P orva-registry orva-usage orva-dist orvactl orva-common ||
    fail "dpkg -P: $(tail -n 5 "$scratch/dpkg.log")"
  if [ -e "$droot/etc/orva" ] || [ -e "$droot/opt/orva" ] || [ -n "$(state orva-registry)" ]; then
    fail "dpkg -P left $(find "$droot/etc/orva" "$droot/opt/orva" 2>/dev/null | head -n 5 | tr '\n' ' ')"
  else
    pass "dpkg -P: settings and programs gone"
  fi
fi

if ((failures)); then
  echo "install_test: $failures check(s) failed" >&2
  exit 1
fi
echo "install_test: all checks passed"
