-- wrk script: POST /v1/certificates/batch with 100 identifiers from ids.txt (seed_ids.sh): a
-- random window of consecutive lines, so concurrent batches overlap only by chance. Each
-- request is one IN-list lookup, then per certificate a conditional update and an audit insert.
--
--   wrk -t2 -c16 -d15s -s batch.lua http://127.0.0.1:8080
local threads = {}
local batch_size = 100

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ids = {}
  for line in io.lines(os.getenv("IDS") or "ids.txt") do
    if line ~= "" then table.insert(ids, line) end
  end
  assert(#ids >= batch_size, "ids.txt needs at least 100 identifiers")
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16))
  ok, bad = 0, 0
end

function request()
  local start = math.random(#ids - batch_size + 1)
  local parts = {}
  for i = start, start + batch_size - 1 do
    table.insert(parts, '"' .. ids[i] .. '"')
  end
  local body = '{"certificate_ids":[' .. table.concat(parts, ",") .. ']}'
  return wrk.format("POST", "/v1/certificates/batch",
                    {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  if status == 200 and body:find('"not_found":null', 1, true) then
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
  local secs = summary.duration / 1e6
  io.write(string.format(
    "batches/s: %.1f  certificates/s: %.1f  (unexpected %d)  p50 %.2f ms  p99 %.2f ms\n",
    ok_total / secs, ok_total * batch_size / secs, bad_total,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
