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
)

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
fi
