-- Ownership: every bearer token and scope grant belongs to a known organization.
SELECT pg_advisory_xact_lock(5131170419);

-- Credentials cannot outlive or precede their organization: a token or grant must name an
-- existing organization, and removing an organization removes its credentials with it.
-- ADD CONSTRAINT has no IF NOT EXISTS, hence the catalog checks.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conrelid = 'api_bearer_tokens'::regclass
                     AND conname = 'api_bearer_tokens_subject_id_fkey') THEN
        ALTER TABLE api_bearer_tokens
            ADD CONSTRAINT api_bearer_tokens_subject_id_fkey FOREIGN KEY (subject_id)
            REFERENCES organizations (subject_id) ON UPDATE CASCADE ON DELETE CASCADE;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                   WHERE conrelid = 'api_scope_grants'::regclass
                     AND conname = 'api_scope_grants_grantee_subject_id_fkey') THEN
        ALTER TABLE api_scope_grants
            ADD CONSTRAINT api_scope_grants_grantee_subject_id_fkey
            FOREIGN KEY (grantee_subject_id)
            REFERENCES organizations (subject_id) ON UPDATE CASCADE ON DELETE CASCADE;
    END IF;
END
$$;
