#!/usr/bin/env python3
"""Inputs of the analytics load run: the opted-in certificate's container, request bodies of
1,000 events with fresh nonces, and the pgbench script running the statements the registry
runs for one such batch (../registry/pg_statements.py).

usage: make_inputs.py OUTDIR ASSET_ID PROOF_B64 SUBJECT BATCHES TOKEN
"""
import datetime
import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "registry"))
from pg_statements import bearer_auth, dedup_insert, sync_event_checks, upsert_daily  # noqa: E402

out, asset, proof, subject, batches, token = (sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4],
                                              int(sys.argv[5]), sys.argv[6])
ts = "2025-03-01T10:00:00Z"

# A version 1 container whose manifest opts in; the signature bytes are not checked here.
manifest = b'{"asset_name":"bench.mp4","asset_size":3,"usage_opt_in":true}'
payload = b"abc"
container = b"ORVA" + bytes([1]) + struct.pack(">III", len(manifest), len(payload), 64) + \
    manifest + payload + bytes(64)
with open(os.path.join(out, "container.hex"), "w") as f:
    f.write(container.hex())

for b in range(batches):
    events = [{"asset_id": asset, "client_nonce": f"bench-{os.getpid()}-{b}-{i}",
               "timestamp": ts, "event_type": "PLAYBACK_START",
               "publisher_opt_in_proof": proof} for i in range(1000)]
    with open(os.path.join(out, f"batch-{b}.json"), "w") as f:
        json.dump({"events": events}, f, separators=(",", ":"))

# The handler's statements for a batch of 1,000 new events of one asset: the bearer-token layer,
# per event its certificate query, container and publisher key, then one transaction of the
# 1,000 dedup inserts and the asset's daily-aggregate upsert (by the number of new events).
# Colons written as \072 in literals: pgbench would read ":orva" as a variable.
def literal(text):
    return "E'%s'" % text.replace(":", "\\072")


subject_sql, asset_sql = literal(subject), literal(asset)
lines = bearer_auth(literal(token), subject_sql)
for i in range(1000):
    lines += sync_event_checks(asset_sql)
lines.append("BEGIN;")
lines += [dedup_insert(subject_sql, asset_sql,
                       f"encode(sha256(convert_to(:client_id || '-' || random()::text || '-{i}', "
                       "'UTF8')), 'hex')") for i in range(1000)]
today = datetime.datetime.now(datetime.timezone.utc)
lines.append(upsert_daily(subject_sql, asset_sql, f"{today:%Y-%m-%dT00:00:00Z}", 1000))
lines.append("COMMIT;")
with open(os.path.join(out, "pg_batch.sql"), "w") as f:
    f.write("\n".join(lines) + "\n")
