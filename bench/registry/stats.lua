-- wrk script: GET /v1/analytics/stats (the default 90-day window, first page of 100) from a
-- random one of the organizations of tokens.txt, each with 150 daily aggregates
-- (make_db_routes.py). 1000 organizations keep every one under its protected rate limit, and
-- each request names another client in X-Forwarded-For (run.sh's registry for this run trusts
-- 127.0.0.1 as a proxy), so the per-address limit does not pace the run.
dofile(os.getenv("WRK_LIB") or "checked.lua")
label = "stats"

function prepare()
  tokens = lines("tokens.txt")
  sent = 0
end

function request()
  sent = sent + 1
  local client = string.format("10.%d.%d.%d", id % 256, math.floor(sent / 250) % 250,
                               sent % 250 + 1)
  return wrk.format("GET", "/v1/analytics/stats",
                    {["Authorization"] = "Bearer " .. tokens[math.random(#tokens)],
                     ["X-Forwarded-For"] = client})
end

function expected(status, body)
  return status == 200 and body:find('"page_size":100,"next_cursor":', 1, true) ~= nil
end
