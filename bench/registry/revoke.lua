-- wrk script: POST /v1/certificates/{id}/revoke with the administrator key (the one run.sh
-- configures) on a random one of the 1000 certificates of revoke_ids.txt (make_db_routes.py).
-- The first request for a certificate revokes it, later ones revoke it again; both are the same
-- lookup, update and audit insert.
dofile(os.getenv("WRK_LIB") or "checked.lua")
label = "revocations"

function prepare() ids = lines("revoke_ids.txt") end

function request()
  return wrk.format("POST", "/v1/certificates/" .. ids[math.random(#ids)] .. "/revoke",
                    {["Authorization"] = "Bearer bench-admin-key-0123456789abcdef0123456789", ["Content-Type"] = "application/json"},
                    '{"reason_code":"KEY_COMPROMISED"}')
end

function expected(status, body)
  return status == 200 and body:find('"status":"revoked"', 1, true) ~= nil
end
