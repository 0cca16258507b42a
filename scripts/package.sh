#!/usr/bin/env bash
# Builds the Debian packages into build/packages/: orva-common, orva-registry, orva-usage,
# orva-dist and orvactl (packaging/README.md). Installs what is missing, builds the four programs
# in the Release build (build/release, the run command's) and packs them with CPack; dpkg-shlibdeps
# computes their runtime dependencies. Then checks them with lintian when it is installed:
# exit status 1 on any lintian error.
#
# Install on a Debian 12 host:  apt-get install ./build/packages/*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/install-deps.sh

# The version: the project's, then the commit's time and hash, so that a later commit's packages
# upgrade an earlier one's. The changelog carries the commit's time (SOURCE_DATE_EPOCH).
revision=""
if git rev-parse --git-dir >/dev/null 2>&1; then
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
  revision="+git$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y%m%d%H%M%S).$(git rev-parse --short=8 HEAD)"
fi

# Debian's hardening flags (as dpkg-buildflags gives them with hardening=+all, without -g: the
# packages are stripped). The run command's builds share build/release and keep them.
hardening_cxx="-fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
hardening_ld="-Wl,-z,relro -Wl,-z,now"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$hardening_cxx" -DCMAKE_EXE_LINKER_FLAGS="$hardening_ld" \
  -DORVA_PACKAGE_REVISION="$revision" >/dev/null
cmake --build build/release --target registry usage dist orvactl

out=$root/build/packages
rm -rf "$out"
mkdir -p "$out"
(cd build/release && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb

if command -v lintian >/dev/null; then
  # Errors fail; warnings are listed (packaging/README.md says why each remaining one stays).
  if ! lintian --fail-on error --tag-display-limit 0 "$out"/*.deb; then
    echo "package: lintian reports errors" >&2
    exit 1
  fi
fi
