#!/usr/bin/env python3
"""Data and pgbench scripts of the revoke, verify, analytics sync and analytics stats runs of
run.sh, written into the current directory. Needs the `cryptography` package (Debian:
python3-cryptography).

usage: make_db_routes.py EVENTS

Written:
  routes_seed.sql  for psql: the publisher key; 1000 certificates to revoke ('rev-N'); 200
                   certificates whose stored containers verify under that key (opted in to
                   usage analytics); 1000 opted-in certificates for the sync events
                   ('asset-N'); 1000 organizations, each with a bearer token, the analytics
                   write and read grants and 150 daily aggregates in the 30 days before today
  revoke_ids.txt, verify_ids.txt   certificate identifiers for revoke.lua and verify.lua
  sync_assets.txt  "ID PROOF" per line, for sync.lua (the publisher's opt-in proof of each)
  tokens.txt       the organizations' bearer tokens, for sync.lua and stats.lua
  pg_verify.sql, pg_sync.sql, pg_stats.sql   pgbench scripts of the same statements as the
                   registry runs for one request of each route (pg_revoke.sql is fixed)

Identifiers that pgbench computes (revoke, sync assets, organizations, tokens) are SHA-256
digests of 'rev-N', 'asset-N', 'org-N' and 'tok-N'. The verify certificates are named by their
containers' signatures, so pg_verify.sql holds their identifiers as one array constant that
each statement indexes with a random number (planned once per connection, like the rest).
"""
import base64
import datetime
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from pg_statements import (CERT_COLUMNS, REQUEST_ID, SELECT_CONTAINER, SELECT_KEY, bearer_auth,
                           dedup_insert, query_certificate, sync_event_checks, upsert_daily)

EVENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 10
REVOKE, VERIFY, ASSETS, ORGS = 1000, 200, 1000, 1000
STATS_DAYS, STATS_ASSETS = 30, 5
TIMESTAMP = "2025-03-01T10:00:00Z"
assert ASSETS % EVENTS == 0, "EVENTS must divide 1000"


def sha(text):
    return hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()


def container(manifest, payload, signature):
    return (b"ORVA" + bytes([1]) + struct.pack(">III", len(manifest), len(payload), len(signature))
            + manifest + payload + signature)


key = Ed25519PrivateKey.generate()
public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

# Verify: small containers (1 KiB payload) signed by the publisher, so the request is bound by
# the database and not by hashing.
payload = bytes(range(256)) * 4
verify_rows, verify_ids = [], []
for n in range(1, VERIFY + 1):
    manifest = json.dumps({"asset_name": "bench-%d.bin" % n, "creator": "bench",
                           "usage_opt_in": True, "asset_hash": sha(payload),
                           "asset_size": len(payload)}, separators=(",", ":")).encode()
    signature = key.sign(manifest)
    cid = sha(signature)
    verify_ids.append(cid)
    verify_rows.append("('%s', '%s', '\\x%s')" % (cid, signature.hex(),
                                                   container(manifest, payload, signature).hex()))

# Sync: one opted-in container for all assets (its signature is not checked on this route).
sync_container = container(b'{"asset_name":"bench.mp4","asset_size":3,"usage_opt_in":true}',
                           b"abc", bytes(64)).hex()

with open("revoke_ids.txt", "w") as f:
    f.writelines(sha("rev-%d" % n) + "\n" for n in range(1, REVOKE + 1))
with open("verify_ids.txt", "w") as f:
    f.writelines(i + "\n" for i in verify_ids)
with open("sync_assets.txt", "w") as f:
    for n in range(1, ASSETS + 1):
        asset = sha("asset-%d" % n)
        proof = key.sign(("%s:%s:PLAYBACK_START" % (asset, TIMESTAMP)).encode())
        f.write("%s %s\n" % (asset, base64.b64encode(proof).decode()))
with open("tokens.txt", "w") as f:
    f.writelines(sha("tok-%d" % n) + "\n" for n in range(1, ORGS + 1))

# The colons of 'urn:orva:id:' written as \072: pgbench would read ":orva" as a variable.
SUBJECT = "E'urn\\072orva\\072id\\072' || encode(sha256(('org-' || %s::int)::bytea), 'hex')"
with open("routes_seed.sql", "w") as f:
    f.write(f"""\
INSERT INTO publisher_keys (issuer, public_key_hex) VALUES ('orva-local', '{public_hex}')
ON CONFLICT (issuer) DO UPDATE SET public_key_hex = EXCLUDED.public_key_hex;
INSERT INTO certificates ({CERT_COLUMNS})
SELECT encode(sha256(('rev-' || n)::bytea), 'hex'), 'orva-local', 'active', now(),
       now() + interval '90 days', repeat('a', 128), repeat('b', 128), repeat('c', 64), NULL,
       now(), now()
FROM generate_series(1, {REVOKE}) AS n ON CONFLICT (certificate_id) DO NOTHING;
INSERT INTO certificates ({CERT_COLUMNS}, container_media_bytes)
SELECT id, 'orva-local', 'active', now(), now() + interval '90 days', repeat('a', 128), sig,
       '{public_hex}', NULL, now(), now(), bytes::bytea
FROM (VALUES {", ".join(verify_rows)}) AS v(id, sig, bytes)
ON CONFLICT (certificate_id) DO NOTHING;
INSERT INTO certificates ({CERT_COLUMNS}, container_media_bytes)
SELECT encode(sha256(('asset-' || n)::bytea), 'hex'), 'orva-local', 'active', now(),
       now() + interval '90 days', repeat('a', 128), repeat('b', 128), '{public_hex}', NULL,
       now(), now(), '\\x{sync_container}'::bytea
FROM generate_series(1, {ASSETS}) AS n ON CONFLICT (certificate_id) DO NOTHING;
INSERT INTO organizations (subject_id, status)
SELECT {SUBJECT % "n"}, 'ACTIVE' FROM generate_series(1, {ORGS}) AS n
ON CONFLICT (subject_id) DO NOTHING;
INSERT INTO api_bearer_tokens (token_hash, subject_id, status, issued_at)
SELECT encode(sha256(encode(sha256(('tok-' || n)::bytea), 'hex')::bytea), 'hex'),
       {SUBJECT % "n"}, 'ACTIVE', now() - interval '1 day'
FROM generate_series(1, {ORGS}) AS n ON CONFLICT (token_hash) DO NOTHING;
INSERT INTO api_scope_grants (grant_id, grantee_subject_id, scope, status, issued_at)
SELECT s || '-' || n, {SUBJECT % "n"}, 'SCOPE_API_ANALYTICS_' || s, 'ACTIVE',
       now() - interval '1 day'
FROM generate_series(1, {ORGS}) AS n, (VALUES ('WRITE'), ('READ')) AS g(s)
ON CONFLICT (grant_id) DO NOTHING;
INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, usage_count)
SELECT encode(sha256(('agg-' || o || '-' || a || '-' || d)::bytea), 'hex'), {SUBJECT % "o"},
       encode(sha256(('asset-' || a)::bytea), 'hex'),
       date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' - d * interval '1 day', d + a
FROM generate_series(1, {ORGS}) AS o, generate_series(1, {STATS_ASSETS}) AS a,
     generate_series(1, {STATS_DAYS}) AS d
ON CONFLICT (aggregate_id) DO NOTHING;
ANALYZE;
""")

def write(name, lines):
    with open(name, "w") as f:
        f.write("\n".join(lines) + "\n")


# GET /v1/verify: the request's own certificate read, the container, the publisher key, then the
# loopback certificate query served by the same registry (its own request identifier).
vid = "('{%s}'::text[])[:n]" % ",".join(verify_ids)
write("pg_verify.sql", [f"\\set n random(1, {VERIFY})"] + query_certificate(vid, REQUEST_ID)
      + [SELECT_CONTAINER.format(id=vid), SELECT_KEY]
      + query_certificate(vid, "fedcba9876543210fedcba9876543210"))

# POST /v1/analytics/sync of EVENTS new events on the EVENTS assets of one block (the same
# blocks sync.lua sends, so concurrent transactions take their row locks in one order): per
# event the certificate query (without request identifier), the container and the publisher
# key; then one transaction of the dedup inserts and one aggregate upsert per asset.
subject = SUBJECT % ":o"
token = "encode(sha256(('tok-' || :o::int)::bytea), 'hex')"
lines = [f"\\set o random(1, {ORGS})", f"\\set b random(0, {ASSETS // EVENTS - 1})",
         "\\set r random(1, 1000000000000000)"] + bearer_auth(token, subject)
assets = ["encode(sha256(('asset-' || (:b::int * %d + %d))::bytea), 'hex')" % (EVENTS, k)
          for k in range(1, EVENTS + 1)]
for a in assets:
    lines += sync_event_checks(a)
lines.append("BEGIN;")
for k, a in enumerate(assets, 1):
    lines.append(dedup_insert(subject, a, "encode(sha256(('n-' || :r::bigint || '-%d')::bytea), 'hex')" % k))
today = datetime.datetime.now(datetime.timezone.utc).replace(hour=0, minute=0, second=0,
                                                             microsecond=0)
lines += [upsert_daily(subject, a, f"{today:%Y-%m-%dT%H:%M:%SZ}", 1) for a in assets]
lines.append("COMMIT;")
write("pg_sync.sql", lines)

# GET /v1/analytics/stats without parameters: the 90 days up to today, first page of 100 (the
# registry asks for one row more to know whether a next page exists).
start = today - datetime.timedelta(days=89)
write("pg_stats.sql", [f"\\set o random(1, {ORGS})"] + bearer_auth(token, subject) + [
    "SELECT aggregate_id, asset_id, bucket_start, usage_count, updated_at FROM usage_stats_daily "
    f"WHERE org_subject_id = {subject} AND bucket_start >= '{start:%Y-%m-%dT%H:%M:%SZ}' "
    f"AND bucket_start <= '{today:%Y-%m-%dT%H:%M:%SZ}' "
    "ORDER BY bucket_start ASC, aggregate_id ASC LIMIT 101;"])
print("revoke/verify/sync/stats data and pgbench scripts written (%d events per sync)" % EVENTS)
