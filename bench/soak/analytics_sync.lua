-- wrk script: POST /v1/analytics/sync with $EVENTS events per request (default 10), every client
-- nonce new, over the opted-in assets of $ASSETS (lines "ASSET_ID TIMESTAMP PROOF": the
-- publisher's Base64 opt-in signature over "ASSET_ID:TIMESTAMP:PLAYBACK_START") and the bearer
-- tokens of $TOKENS (one per line), in turn. A good answer is 200 with every event processed.
-- $XFF=1: every request names another client in X-Forwarded-For (10.x.y.z over 4096 addresses),
-- so the per-client limit in front of the token check counts each simulated client on its own.
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../lua/?.lua;" ..
  package.path
local common = require("wrk_common")
setup = common.setup

function init(args)
  assets = {}
  for _, line in ipairs(common.lines((assert(os.getenv("ASSETS"), "set ASSETS")))) do
    table.insert(assets, {line:match("^(%x+) (%S+) (%S+)$")})
  end
  tokens = common.lines((assert(os.getenv("TOKENS"), "set TOKENS")))
  events = tonumber(os.getenv("EVENTS") or "10")
  xff = os.getenv("XFF") == "1"
  -- Nonces unique across threads and runs on the same database: start time, thread, counter.
  prefix = string.format("soak-%d-%d-%s", os.time(), id, tostring({}):match("0x(%x+)"))
  n = 0
end

function request()
  local items = {}
  for i = 1, events do
    n = n + 1
    local a = assets[n % #assets + 1]
    items[i] = string.format('{"asset_id":"%s","client_nonce":"%s-%d","timestamp":"%s",' ..
      '"event_type":"PLAYBACK_START","publisher_opt_in_proof":"%s"}', a[1], prefix, n, a[2], a[3])
  end
  local headers = {["Authorization"] = "Bearer " .. tokens[n % #tokens + 1],
                   ["Content-Type"] = "application/json"}
  if xff then
    local c = math.floor(n / events) % 4096
    headers["X-Forwarded-For"] = string.format("10.0.%d.%d", math.floor(c / 256), c % 256)
  end
  return wrk.format("POST", "/v1/analytics/sync", headers,
    '{"events":[' .. table.concat(items, ",") .. ']}')
end

function response(status, headers, body)
  common.count(status == 200 and body:find('"processed_count":' .. events .. '}', 1, true) ~= nil,
               "analytics sync", status, body)
end
