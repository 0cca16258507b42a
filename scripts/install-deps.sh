#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with. Idempotent: only
# packages that are missing are installed, so a machine that has them all is left untouched.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libpq-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql postgresql-contrib
  curl ca-certificates procps
  # Tests: the openssl command checks signatures independently of our code; nginx stands in
  # front of the registry as a real reverse proxy; chromium runs the registry's file check page
  # (tests/browser, driven by puppeteer-core).
  openssl nginx-light chromium
  # Operators' tools the tests run: systemd-analyze checks the units under deploy/, promtool
  # (prometheus) parses the metrics, python3-jsonschema checks answers against docs/openapi/.
  systemd prometheus python3 python3-jsonschema python3-yaml
)
# Node and npm run the pinned OpenAPI linter (tools/openapi/); a Node installed some other way
# is used as it is.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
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
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Only promtool is wanted from the prometheus package: its server stays off.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    systemctl disable --now prometheus >/dev/null 2>&1 || true
  fi
fi

# The Node packages at the versions pinned in each package-lock.json, into that folder's
# node_modules (ignored by git): the OpenAPI linter (tools/openapi) and the browser tests'
# puppeteer-core (tests/browser), which drives the Debian chromium above and never downloads a
# browser of its own. Skipped when that version is already there.
root=$(cd "$(dirname "$0")/.." && pwd)
for npm_dir in "$root/tools/openapi" "$root/tests/browser"; do
  if [ -f "$npm_dir/package-lock.json" ] &&
    ! cmp -s "$npm_dir/package-lock.json" "$npm_dir/node_modules/.package-lock.json.installed"; then
    echo "install-deps: npm ci in ${npm_dir#"$root"/}" >&2
    (cd "$npm_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$npm_dir/package-lock.json" "$npm_dir/node_modules/.package-lock.json.installed"
  fi
done
