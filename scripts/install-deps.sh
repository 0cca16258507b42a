#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: only packages that are missing are
# installed, so a machine that has them all is left untouched.
#
#   install-deps.sh          what building and running need (the run command): the compiler and
#                            build tools, the -dev libraries, the PostgreSQL server programs
#   install-deps.sh --test   that and the tools only the tests use (the test command): GoogleTest,
#                            nginx, promtool, systemd-analyze, Python checkers, Node and the
#                            pinned OpenAPI linter
#
# Nothing installed here is left running, and nothing starts at the next boot: services that
# packages would start (nginx, the Prometheus server, a PostgreSQL cluster) are kept from
# starting while they are installed, the test tools' services are disabled, and the PostgreSQL
# packages create no cluster (the scripts start private servers of their own, scripts/pg.sh).
set -euo pipefail

with_tests=0
case "${1:-}" in
  --test) with_tests=1 ;;
  "") ;;
  *)
    echo "usage: install-deps.sh [--test]" >&2
    exit 2
    ;;
esac

run_packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev libpq-dev libfmt-dev
  # The server programs only (initdb, pg_ctl, postgres, psql); scripts/pg.sh runs them.
  postgresql
  ca-certificates
)
test_packages=(
  libgtest-dev libgmock-dev
  # Benchmarks (-DORVA_BENCH=ON): Google Benchmark, Boost.JSON as the JSON reader's anchor.
  libbenchmark-dev libboost-json1.81-dev
  curl procps
  # The openssl command checks signatures independently of our code; nginx stands in front of
  # the registry as a real reverse proxy; chromium runs the registry's file check page
  # (tests/browser, driven by puppeteer-core).
  openssl nginx-light chromium
  # Operators' tools the tests run: systemd-analyze checks the units under deploy/, promtool
  # (prometheus) parses the metrics and checks the alerting rules, python3-jsonschema checks
  # answers against docs/openapi/.
  systemd prometheus python3 python3-jsonschema python3-yaml
  # Packaging: dpkg-shlibdeps (dpkg-dev) computes the packages' dependencies, lintian checks them.
  dpkg-dev lintian
)
# Services of the test tools: installed for their commands (nginx -t, promtool), never run.
test_services=(nginx prometheus)

packages=("${run_packages[@]}")
if ((with_tests)); then
  packages+=("${test_packages[@]}")
  # Node and npm run the pinned OpenAPI linter (tools/openapi/); a Node installed some other
  # way is used as it is.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages and not root; run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # No main cluster from the PostgreSQL packages (postgresql-common reads this folder from its
  # createcluster.conf): the project never uses one, and it would listen on 5432.
  if [[ " ${missing[*]} " == *" postgresql "* ]] &&
    [ ! -e /etc/postgresql-common/createcluster.d/orva.conf ]; then
    mkdir -p /etc/postgresql-common/createcluster.d
    printf '# Written by Orva scripts/install-deps.sh: no cluster at package installation.\ncreate_main_cluster = false\n' \
      >/etc/postgresql-common/createcluster.d/orva.conf
  fi
  clusters_before=$(ls -d /etc/postgresql/*/* 2>/dev/null || true)
  # Services are not started while their packages are installed (invoke-rc.d and
  # deb-systemd-invoke ask policy-rc.d); a policy already in place is kept as it is.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && own_policy=1
  fi
  trap 'if ((own_policy)); then rm -f "$policy"; fi' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if ((own_policy)); then rm -f "$policy"; fi
  own_policy=0
  # A cluster the packages created all the same (a postgresql-common that ignores the folder
  # above) is new and empty: drop it. Clusters that were there before are left alone.
  for conf in $(ls -d /etc/postgresql/*/* 2>/dev/null || true); do
    if ! grep -qxF "$conf" <<<"$clusters_before"; then
      version=$(basename "$(dirname "$conf")")
      name=$(basename "$conf")
      echo "install-deps: dropping the cluster $version/$name the packages created" >&2
      pg_dropcluster --stop "$version" "$name" || true
    fi
  done
  # The test tools' services stay off at the next boot too.
  for s in "${test_services[@]}"; do
    pkg=$s
    [ "$s" = nginx ] && pkg=nginx-light
    if [[ " ${missing[*]} " == *" $pkg "* ]]; then
      systemctl disable --quiet "$s" >/dev/null 2>&1 || true
      [ -d /run/systemd/system ] && systemctl stop "$s" >/dev/null 2>&1 || true
    fi
  done
fi

# The Node packages at the versions pinned in each package-lock.json, into that folder's
# node_modules (ignored by git): the OpenAPI linter (tools/openapi) and the browser tests'
# puppeteer-core (tests/browser), which drives the Debian chromium above and never downloads a
# browser of its own. Skipped when that version is already there.
if ((with_tests)); then
  root=$(cd "$(dirname "$0")/.." && pwd)
  for npm_dir in "$root/tools/openapi" "$root/tests/browser"; do
    if [ -f "$npm_dir/package-lock.json" ] &&
      ! cmp -s "$npm_dir/package-lock.json" "$npm_dir/node_modules/.package-lock.json.installed"; then
      echo "install-deps: npm ci in ${npm_dir#"$root"/}" >&2
      (cd "$npm_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
      cp "$npm_dir/package-lock.json" "$npm_dir/node_modules/.package-lock.json.installed"
    fi
  done
fi
