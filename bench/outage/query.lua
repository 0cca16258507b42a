-- wrk script: GET /v1/certificates/{id} over the identifiers in $IDS (default ids.txt); counts
-- 200, the 500 with the internal-error text, and anything else.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ids = {}
  for line in io.lines(os.getenv("IDS") or "ids.txt") do
    if line ~= "" then table.insert(ids, line) end
  end
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16))
  s200, s500, other = 0, 0, 0
end

function request()
  return wrk.format("GET", "/v1/certificates/" .. ids[math.random(#ids)])
end

function response(status, headers, body)
  if status == 200 then
    s200 = s200 + 1
  elseif status == 500 and body:find('"An internal server error occurred"', 1, true) then
    s500 = s500 + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local n200, n500, nother = 0, 0, 0
  for _, t in ipairs(threads) do
    n200, n500, nother = n200 + t:get("s200"), n500 + t:get("s500"), nother + t:get("other")
  end
  local e = summary.errors
  io.write(string.format("query: %d answers: 200 %d, 500 %d, unexpected %d; socket errors %d " ..
    "(timeouts %d); max latency %.0f ms\n", summary.requests, n200, n500, nother,
    e.connect + e.read + e.write + e.timeout, e.timeout, latency.max / 1000))
end
