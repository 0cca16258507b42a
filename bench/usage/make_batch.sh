#!/bin/sh
# Writes, into the current directory, a signed batch of 100 usage records (assets
# bench-asset-000 .. bench-asset-099, one use each) as batch.json, the throw-away signing seed
# as seed.hex and the matching verification key as verify_key.hex.
#   bench/usage/make_batch.sh BUILD_DIR [ASSETS] [DISTINCT_BATCHES]
# ASSETS (default 100) spreads the 100 records over that many assets; 1 puts them all on one.
# DISTINCT_BATCHES (default 0) also writes that many batches batch_000.json, batch_001.json, ...
# signed with the same key, each over assets of its own (bench-asset-NNN-000 ..), so that
# concurrent requests that take different ones never touch the same rows (sync_batch.lua,
# USAGE_BATCHES_PER_THREAD).
set -eu
build=${1:?usage: make_batch.sh BUILD_DIR [ASSETS] [DISTINCT_BATCHES]}
assets=${2:-100}
distinct=${3:-0}
here=$PWD
orvactl="$build/cmd/orvactl/orvactl"
keys=$("$orvactl" keygen)
echo "$keys" | sed -n 's/^seed=//p' > "$here/seed.hex"
echo "$keys" | sed -n 's/^public_key=//p' > "$here/verify_key.hex"
chmod 600 "$here/seed.hex"

# records PREFIX: the 100 records' array, assets PREFIX000 .. over $assets assets.
records() {
  i=0
  printf '['
  while [ $i -lt 100 ]; do
    [ $i -gt 0 ] && printf ','
    printf '{"asset_id":"%s%03d","usage_count":1,' "$1" $((i % assets))
    printf '"period_start":"2024-05-01T00:00:00Z","period_end":"2024-05-02T00:00:00Z"}'
    i=$((i + 1))
  done
  printf ']'
}

records bench-asset- | "$orvactl" usage-sign --key-file "$here/seed.hex" > "$here/batch.json"
echo "wrote $here/batch.json ($(wc -c < "$here/batch.json") bytes); key in $here/verify_key.hex"
b=0
while [ $b -lt "$distinct" ]; do
  name=$(printf 'batch_%03d.json' $b)
  records "$(printf 'bench-asset-%03d-' $b)" |
    "$orvactl" usage-sign --key-file "$here/seed.hex" > "$here/$name"
  b=$((b + 1))
done
[ "$distinct" -gt 0 ] && echo "wrote $distinct batches over distinct assets, batch_000.json .."
exit 0
