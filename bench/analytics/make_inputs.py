#!/usr/bin/env python3
"""Inputs of the analytics load run: the opted-in certificate's container, request bodies of
1,000 events with fresh nonces, and the pgbench script running the same two statements per
event in one transaction.

usage: make_inputs.py OUTDIR ASSET_ID PROOF_B64 SUBJECT BATCHES
"""
import json
import os
import struct
import sys

out, asset, proof, subject, batches = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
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

# The handler's transaction for a batch of 1,000 new events: per event the dedup insert and the
# daily-aggregate upsert, with the digests computed by the server here.
lines = ["BEGIN;"]
for i in range(1000):
    nonce = f"md5(:client_id || '-' || random()::text || '-{i}')"
    lines.append(
        "INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce, "
        f"created_at) SELECT encode(sha256(convert_to('{subject}:{asset}:' || n, 'UTF8')), 'hex'), "
        f"'{subject}', '{asset}', n, now() FROM (SELECT encode(sha256(convert_to({nonce}, 'UTF8')), "
        "'hex') AS n) AS x ON CONFLICT (org_subject_id, asset_id, hashed_nonce) DO NOTHING "
        "RETURNING (xmax = 0) AS inserted;")
    lines.append(
        "INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
        f"usage_count) VALUES (encode(sha256(convert_to('{subject}:{asset}:' || "
        "to_char(date_trunc('day', now() AT TIME ZONE 'UTC'), 'YYYY-MM-DD\"T\"00:00:00\"Z\"'), "
        f"'UTF8')), 'hex'), '{subject}', '{asset}', date_trunc('day', now() AT TIME ZONE 'UTC') "
        "AT TIME ZONE 'UTC', 1) ON CONFLICT (aggregate_id) DO UPDATE SET usage_count = "
        "usage_stats_daily.usage_count + 1;")
lines.append("COMMIT;")
with open(os.path.join(out, "pg_batch.sql"), "w") as f:
    f.write("\n".join(lines) + "\n")
