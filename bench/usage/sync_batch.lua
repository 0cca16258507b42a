-- wrk script: POST /v1/usage/sync with one signed batch of 100 records per request.
--
-- The body is read once from the file named by USAGE_BATCH (default: batch.json), as written
-- by make_batch.sh. Every answer must be 200 with all 100 records processed; the summary
-- prints the records per second and how many answers were not.
--
--   USAGE_BATCH=batch.json wrk -t2 -c16 -d20s -s sync_batch.lua http://127.0.0.1:8081
local path = os.getenv("USAGE_BATCH") or "batch.json"
local file = assert(io.open(path, "rb"), "cannot open " .. path)
local batch = file:read("*a")
file:close()

local records_per_batch = 100

wrk.method = "POST"
wrk.path = "/v1/usage/sync"
wrk.body = batch
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"processed_count":100,"failed_records":0', 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local bad_total = 0
  for _, thread in ipairs(threads) do
    bad_total = bad_total + thread:get("bad")
  end
  local seconds = summary.duration / 1e6
  local good = summary.requests - bad_total
  io.write(string.format("batches: %d in %.1f s, bad answers: %d, socket errors: %d\n",
    summary.requests, seconds, bad_total,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
  io.write(string.format("records/s: %.0f (batch latency p50 %.1f ms, p99 %.1f ms)\n",
    good * records_per_batch / seconds, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
