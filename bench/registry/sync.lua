-- wrk script: POST /v1/analytics/sync with EVENTS (default 10) new events from a random one of
-- the organizations of tokens.txt, on the EVENTS consecutive assets of a random block of
-- sync_assets.txt (make_db_routes.py writes both; pg_sync.sql picks the same blocks). Every
-- nonce is new, so every event is counted. Each request names another client in X-Forwarded-For
-- (run.sh's registry for this run trusts 127.0.0.1 as a proxy), so the per-address limit in
-- front of the bearer-token layer does not pace the run.
dofile(os.getenv("WRK_LIB") or "checked.lua")
label = "syncs"

function prepare()
  tokens = lines("tokens.txt")
  assets = {}
  for _, line in ipairs(lines("sync_assets.txt")) do
    local asset, proof = line:match("^(%x+) (%S+)$")
    table.insert(assets, {asset, proof})
  end
  events = tonumber(os.getenv("EVENTS") or "10")
  run = string.format("%d-%d-%d", os.time(), id, math.random(1e9))
  sent = 0
end

function request()
  sent = sent + 1
  local first = math.random(0, #assets / events - 1) * events
  local parts = {}
  for k = 1, events do
    local a = assets[first + k]
    parts[k] = string.format('{"asset_id":"%s","client_nonce":"%s-%d-%d",' ..
      '"timestamp":"2025-03-01T10:00:00Z","event_type":"PLAYBACK_START",' ..
      '"publisher_opt_in_proof":"%s"}', a[1], run, sent, k, a[2])
  end
  local client = string.format("10.%d.%d.%d", id % 256, math.floor(sent / 250) % 250,
                               sent % 250 + 1)
  return wrk.format("POST", "/v1/analytics/sync",
                    {["Authorization"] = "Bearer " .. tokens[math.random(#tokens)],
                     ["Content-Type"] = "application/json", ["X-Forwarded-For"] = client},
                    '{"events":[' .. table.concat(parts, ",") .. ']}')
end

function expected(status, body)
  return status == 200 and body:find('"processed_count":' .. events .. '}', 1, true) ~= nil
end
