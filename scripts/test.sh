#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer), starts a private PostgreSQL in a temporary folder and runs every
# test. Exit status is CTest's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/pg.sh

# Build and run needs, and the tools only the tests use (nginx, promtool, systemd-analyze, Python
# checkers, the OpenAPI linter); none of their services is left running.
scripts/install-deps.sh --test

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_SANITIZE=ON -DORVA_TESTS=ON \
  -DORVA_BENCH=OFF -DORVA_WERROR=ON >/dev/null
cmake --build build/asan

pgdir=$(mktemp -d /tmp/orva-test-pg.XXXXXX)
[ "$(id -u)" -eq 0 ] && chown postgres:postgres "$pgdir"
port=$(free_port)
package_pid=""
cleanup() {
  [ -n "$package_pid" ] && kill -- -"$package_pid" 2>/dev/null || true
  pg_stop "$pgdir/data"
  rm -rf "$pgdir"
}
trap cleanup EXIT
pg_start "$pgdir/data" "$port"

# The Debian packages (their Release build, lintian) build while the tests run, at the lowest
# priority: the tests' waits leave the cores idle often enough. package_install_test checks
# them once both are done.
mkdir -p build
setsid nice -n 19 scripts/package.sh >build/package.log 2>&1 &
package_pid=$!

# Tests make their own databases on this server (see tests/support).
export ORVA_TEST_PG_DSN="host=127.0.0.1 port=$port user=postgres dbname=postgres sslmode=disable"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The black-box tests record the JSON answers they receive here; openapi_answers_test checks them.
rm -f build/asan/openapi-answers.jsonl
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" -E '^package_install_test$' "$@"
# The registry's certificate and black-box tests once more with certificate queries and
# revocations on the event loops (DB_EVENT_LOOP_QUERIES=on), the path they do not take by default.
DB_EVENT_LOOP_QUERIES=on ctest --test-dir build/asan --output-on-failure -j "$(nproc)" \
  -R '^registry_(blackbox|certificates|ecosystem)_test$'
if ! wait "$package_pid"; then
  package_pid=""
  cat build/package.log >&2
  echo "test: scripts/package.sh failed (log above)" >&2
  exit 1
fi
package_pid=""
grep -E '^[EW]: ' build/package.log || true
ctest --test-dir build/asan --output-on-failure -R '^package_install_test$'

# The concurrency-heavy tests once more under ThreadSanitizer: the HTTP server and its worker
# pool, the database pool, the rate limiter, the usage stores and their batch combiner, the log
# and the metrics.
tsan_tests=(http_server_test http_worker_pool_test pg_test pg_async_conn_test ratelimit_test usage_repository_test usage_batch_combiner_test log_test metrics_test)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVA_TSAN=ON -DORVA_TESTS=ON \
  -DORVA_BENCH=OFF >/dev/null
cmake --build build/tsan --target "${tsan_tests[@]}"
# Without address-space randomisation where the machine allows it: some kernels' wider
# randomisation puts mappings where this ThreadSanitizer runtime cannot work.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" \
  -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
