-- wrk script: GET /v1/certificates/{id} over the identifiers of ids.txt (seed_ids.sh), chosen
-- at random. Every read of an active certificate refreshes it: lookup, conditional update,
-- audit insert.
--
--   wrk -t2 -c16 -d15s -s query.lua http://127.0.0.1:8080
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ids = {}
  for line in io.lines(os.getenv("IDS") or "ids.txt") do
    if line ~= "" then table.insert(ids, line) end
  end
  assert(#ids > 0, "ids.txt is empty")
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16))
  ok, bad = 0, 0
end

function request()
  return wrk.format("GET", "/v1/certificates/" .. ids[math.random(#ids)])
end

function response(status, headers, body)
  if status == 200 and body:find('"status":"active"', 1, true) then
    ok = ok + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local ok_total, bad_total = 0, 0
  for _, t in ipairs(threads) do
    ok_total = ok_total + t:get("ok")
    bad_total = bad_total + t:get("bad")
  end
  io.write(string.format("queries/s: %.1f  (unexpected %d)  p50 %.2f ms  p99 %.2f ms\n",
    ok_total / (summary.duration / 1e6), bad_total,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
