#!/bin/sh
# Issues the N bodies of DIR once (for the query and batch runs) and writes the
# certificate identifiers to ids.txt, one per line.
#
# usage: seed_ids.sh URL DIR
set -eu
url=${1:?usage: seed_ids.sh URL DIR}
dir=${2:?usage: seed_ids.sh URL DIR}
: > ids.txt
ls "$dir" | while read -r f; do
  curl -s -H 'Content-Type: application/json' --data @"$dir/$f" "$url/v1/certificates" |
    sed -n 's/^{"certificate_id":"\([0-9a-f]\{64\}\)".*/\1/p' >> ids.txt
done
echo "$(wc -l < ids.txt) certificates in ids.txt"
