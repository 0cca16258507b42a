-- wrk script: POST /v1/certificates/{id}/revoke under the administrator key $ADMIN_KEY over the
-- identifiers of $IDS (a pool of the run's own, apart from the ones other routes read), in turn,
-- with the five reason codes in turn. The first pass revokes active certificates; later passes
-- revoke them again, which the registry answers alike (the new code replaces the old). A good
-- answer is 200 with "status":"revoked".
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../lua/?.lua;" ..
  package.path
local common = require("wrk_common")
local reasons = {"KEY_COMPROMISED", "COPYRIGHT_DISPUTE", "FRAUD", "DUPLICATE", "TEST"}
setup = common.setup

function init(args)
  ids = common.lines(os.getenv("IDS") or "revoke_ids.txt")
  auth = "Bearer " .. assert(os.getenv("ADMIN_KEY"), "set ADMIN_KEY")
  n = id * 997  -- threads start at different places of the pool
end

function request()
  n = n + 1
  local body = '{"reason_code":"' .. reasons[n % #reasons + 1] .. '"}'
  return wrk.format("POST", "/v1/certificates/" .. ids[n % #ids + 1] .. "/revoke",
                    {["Authorization"] = auth, ["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  common.count(status == 200 and body:find('"status":"revoked"', 1, true) ~= nil, "revoke",
               status, body)
end
