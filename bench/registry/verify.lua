-- wrk script: GET /v1/verify?cert_id=... on a random one of the 200 certificates of
-- verify_ids.txt, whose stored containers verify (make_db_routes.py). Each request names another
-- client in X-Forwarded-For (the registry trusts 127.0.0.1 as a proxy for the run), so the
-- public rate limit of 10 per second per client does not pace the run.
dofile(os.getenv("WRK_LIB") or "checked.lua")
label = "verifications"

function prepare()
  ids = lines("verify_ids.txt")
  sent = 0
end

function request()
  sent = sent + 1
  local client = string.format("10.%d.%d.%d", id % 256, math.floor(sent / 250) % 250,
                               sent % 250 + 1)
  return wrk.format("GET", "/v1/verify?cert_id=" .. ids[math.random(#ids)],
                    {["X-Forwarded-For"] = client})
end

function expected(status, body)
  return status == 200 and body:find('"trust_state":"VERIFIED"', 1, true) ~= nil
end
