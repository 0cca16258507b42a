"""The registry's SQL statements as pgbench script lines, with the registry's texts and in its
order, for the pgbench anchors of the load runs (make_db_routes.py, ../analytics). Values the
registry binds as parameters are literals or pgbench expressions here; each builder takes SQL
expressions for the values that vary per request."""

CERT_COLUMNS = ("certificate_id, issuer, status, issued_at, valid_until, issuer_signature, "
                "manifest_signature, creator_public_key, reason_code, created_at, updated_at")
SELECT_CERT = f"SELECT {CERT_COLUMNS} FROM certificates WHERE certificate_id = {{id}};"
REFRESH = ("UPDATE certificates SET status = 'active', issued_at = '2025-03-01T12:00:00.000000Z', "
           "valid_until = '2025-05-30T12:00:00.000000Z', issuer_signature = '" + "0123456789abcdef" * 8
           + "', reason_code = NULL, updated_at = '2025-03-01T12:00:00.000000Z' "
           "WHERE certificate_id = {id} AND status = 'active';")
AUDIT_REFRESH = ("INSERT INTO audit_logs (operation_type, certificate_id, operator_identity, "
                 "request_id, details, created_at) VALUES ('REFRESH', {id}, 'system', '{request}', "
                 "'{{\"issued_at\":\"2025-03-01T12:00:00Z\",\"reason\":\"query_auto_refresh\"}}', "
                 "'2025-03-01T12:00:00.123456Z');")
SELECT_CONTAINER = "SELECT container_media_bytes FROM certificates WHERE certificate_id = {id};"
SELECT_KEY = "SELECT public_key_hex FROM publisher_keys WHERE issuer = 'orva-local';"
REQUEST_ID = "0123456789abcdef0123456789abcdef"


def query_certificate(cid, request):
    """QueryCertificate of an active certificate: lookup, refresh, audit record."""
    return [SELECT_CERT.format(id=cid), REFRESH.format(id=cid),
            AUDIT_REFRESH.format(id=cid, request=request)]


def sync_event_checks(asset):
    """The checks of one analytics event that reach the database: its certificate query (no
    request identifier), the stored container (opt-in flag) and the publisher key."""
    return query_certificate(asset, "") + [SELECT_CONTAINER.format(id=asset), SELECT_KEY]


def bearer_auth(token, subject):
    """The bearer-token layer: token by the hash of the presented text; then, in one pipeline
    (one round trip), the organization's status and its active grants."""
    return [
        "SELECT token_hash, subject_id, status, issued_at, expires_at, created_at "
        f"FROM api_bearer_tokens WHERE token_hash = encode(sha256({token}::bytea), 'hex');",
        "\\startpipeline",
        f"SELECT status FROM organizations WHERE subject_id = {subject};",
        "SELECT grant_id, grantee_subject_id, scope, status, issued_at, expires_at, created_at "
        f"FROM api_scope_grants WHERE grantee_subject_id = {subject} AND status = 'ACTIVE' "
        "ORDER BY issued_at, grant_id;",
        "\\endpipeline",
    ]


def dedup_insert(subject, asset, nonce):
    """The dedup row of one event (nonce: the hashed nonce); computes the dedup digest."""
    return ("INSERT INTO usage_events_dedup (dedup_hash, org_subject_id, asset_id, hashed_nonce, "
            f"created_at) VALUES (encode(sha256(convert_to({subject} || ':' || {asset} || ':' || "
            f"{nonce}, 'UTF8')), 'hex'), {subject}, {asset}, {nonce}, now()) "
            "ON CONFLICT (org_subject_id, asset_id, hashed_nonce) DO NOTHING "
            "RETURNING (xmax = 0) AS inserted;")


def upsert_daily(subject, asset, bucket, count):
    """The day's aggregate of one asset (bucket: 'YYYY-MM-DDT00:00:00Z') raised by count."""
    return ("INSERT INTO usage_stats_daily (aggregate_id, org_subject_id, asset_id, bucket_start, "
            f"usage_count) VALUES (encode(sha256(convert_to({subject} || ':' || {asset} || "
            f"':{bucket}', 'UTF8')), 'hex'), {subject}, {asset}, '{bucket}', {count}) "
            "ON CONFLICT (aggregate_id) DO UPDATE "
            "SET usage_count = usage_stats_daily.usage_count + EXCLUDED.usage_count;")
