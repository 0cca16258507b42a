-- wrk script: POST /v1/usage/sync with the signed batch in $USAGE_BATCH (default batch.json,
-- bench/usage/make_batch.sh). Sums "processed_count" over the 200 answers and writes the sum to
-- $PROCESSED (default processed.txt), with the number of batches sent but not answered when
-- the run ended (the service may still have stored those).
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local file = assert(io.open(os.getenv("USAGE_BATCH") or "batch.json", "rb"))
local batch = file:read("*a")
file:close()

function init(args)
  processed, sent, s200, s500, other = 0, 0, 0, 0, 0
end

function request()
  sent = sent + 1
  return wrk.format("POST", "/v1/usage/sync", {["Content-Type"] = "application/json"}, batch)
end

function response(status, headers, body)
  if status == 200 then
    s200 = s200 + 1
    processed = processed + tonumber(body:match('"processed_count":(%d+)'))
  elseif status == 500 then
    s500 = s500 + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local total, n200, n500, nother, unanswered = 0, 0, 0, 0, 0
  for _, t in ipairs(threads) do
    total = total + t:get("processed")
    unanswered = unanswered + t:get("sent") - t:get("s200") - t:get("s500") - t:get("other")
    n200, n500, nother = n200 + t:get("s200"), n500 + t:get("s500"), nother + t:get("other")
  end
  local out = assert(io.open(os.getenv("PROCESSED") or "processed.txt", "w"))
  out:write(tostring(total) .. " " .. tostring(unanswered) .. "\n")
  out:close()
  local e = summary.errors
  io.write(string.format("usage sync: %d answers: 200 %d (records processed %d), 500 %d, " ..
    "unexpected %d; socket errors %d (timeouts %d); max latency %.0f ms\n", summary.requests,
    n200, total, n500, nother, e.connect + e.read + e.write + e.timeout, e.timeout,
    latency.max / 1000))
end
