-- wrk script: POST /v1/usage/sync with one signed batch of 100 records per request.
--
-- By default every request carries the same body, read once from the file named by USAGE_BATCH
-- (default: batch.json), as written by make_batch.sh: all requests add to the same assets.
-- With USAGE_BATCHES_PER_THREAD=N, wrk thread t takes turns over its own N batches
-- batch_<t*N>.json .. batch_<t*N+N-1>.json (make_batch.sh BUILD_DIR 100 THREADS*N), each over
-- assets of its own: as long as N is at least a thread's number of connections, no two
-- requests in flight touch the same asset.
-- Every answer must be 200 with all 100 records processed; the summary prints the records per
-- second and how many answers were not.
--
--   USAGE_BATCH=batch.json wrk -t2 -c16 -d20s -s sync_batch.lua http://127.0.0.1:8081
--   USAGE_BATCHES_PER_THREAD=32 wrk -t2 -c16 -d20s -s sync_batch.lua http://127.0.0.1:8081
local records_per_batch = 100

local function read(path)
  local file = assert(io.open(path, "rb"), "cannot open " .. path)
  local body = file:read("*a")
  file:close()
  return body
end

wrk.method = "POST"
wrk.path = "/v1/usage/sync"
wrk.headers["Content-Type"] = "application/json"
local per_thread = tonumber(os.getenv("USAGE_BATCHES_PER_THREAD") or "0")
if per_thread == 0 then
  wrk.body = read(os.getenv("USAGE_BATCH") or "batch.json")
end

local threads = {}

function setup(thread)
  thread:set("thread_index", #threads)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  if per_thread == 0 then return end
  bodies = {}
  for b = thread_index * per_thread, (thread_index + 1) * per_thread - 1 do
    table.insert(bodies, wrk.format(nil, nil, nil, read(string.format("batch_%03d.json", b))))
  end
  next_body = 1
end

if per_thread > 0 then
  function request()
    local r = bodies[next_body]
    next_body = next_body % #bodies + 1
    return r
  end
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
