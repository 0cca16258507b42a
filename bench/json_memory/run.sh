#!/bin/sh
# Peak memory per body byte of decoding request JSON, for each hostile shape and for ordinary
# long texts, before (an unbounded tree, as every body was decoded until trees were bounded) and
# after (the bound request bodies get now). One process per measurement, so each peak is its own.
#
# usage: bench/json_memory/run.sh BUILD_DIR [BYTES]   (BYTES per body, default 8 MiB)
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [BYTES]}" && pwd)
bytes=${2:-8388608}
probe="$build/bench/json_memory/json_memory_probe"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s  %-22s  %-22s\n' shape body "before: peak/body byte" "after: peak/body byte"
for shape in numbers strings objects members nesting texts; do
  before=$("$probe" "$shape" "$bytes" unbounded)
  after=$("$probe" "$shape" "$bytes" bounded)
  printf '%-8s %10s  %-22s  %-22s\n' "$shape" "$(echo "$before" | cut -d' ' -f2)" \
    "$(echo "$before" | awk '{printf "%.2f (%s)", $6, $4}')" \
    "$(echo "$after" | awk '{printf "%.2f (%s)", $6, $4}')"
done
