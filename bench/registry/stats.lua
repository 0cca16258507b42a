-- wrk script: GET /v1/analytics/stats (the default 90-day window, first page of 100) from a
-- random one of the organizations of tokens.txt, each with 150 daily aggregates
-- (make_db_routes.py). 1000 organizations keep every one under its protected rate limit.
dofile(os.getenv("WRK_LIB") or "checked.lua")
label = "stats"

function prepare() tokens = lines("tokens.txt") end

function request()
  return wrk.format("GET", "/v1/analytics/stats",
                    {["Authorization"] = "Bearer " .. tokens[math.random(#tokens)]})
end

function expected(status, body)
  return status == 200 and body:find('"page_size":100,"next_cursor":', 1, true) ~= nil
end
