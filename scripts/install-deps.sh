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
  # front of the registry as a real reverse proxy.
  openssl nginx-light
  # Operators' tools the tests run: systemd-analyze checks the units under deploy/, promtool
  # (prometheus) parses the metrics, python3-jsonschema checks answers against docs/openapi/.
  systemd prometheus python3 python3-jsonschema python3-yaml
  # Packaging: dpkg-shlibdeps (dpkg-dev) computes the packages' dependencies, lintian checks them.
  dpkg-dev lintian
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

# The OpenAPI linter, at the version pinned in tools/openapi/package-lock.json, into
# tools/openapi/node_modules (ignored by git). Skipped when that version is already there.
root=$(cd "$(dirname "$0")/.." && pwd)
lint_dir=$root/tools/openapi
if [ -f "$lint_dir/package-lock.json" ] &&
  ! cmp -s "$lint_dir/package-lock.json" "$lint_dir/node_modules/.package-lock.json.installed"; then
  echo "install-deps: installing the OpenAPI linter (npm ci in tools/openapi)" >&2
  (cd "$lint_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$lint_dir/package-lock.json" "$lint_dir/node_modules/.package-lock.json.installed"
fi
