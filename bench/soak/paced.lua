-- wrk wrapper: runs the wrk script named by $SOAK_SCRIPT unchanged (its request builder, its own
-- answer checks and its summary) and adds around it:
--   * pacing: with $SOAK_RATE above 0 the run sends SOAK_RATE requests a second in all
--     ($SOAK_THREADS wrk threads, default 1, share it). wrk's delay() hook gives each request the
--     next free slot of its thread, 1 / rate apart on the monotonic clock. When answers come late
--     the thread falls behind its slots and sends at once until it has caught up, but it never
--     makes up more than one second: slots further in the past are dropped.
--   * a tally of the answers by status: a status outside $SOAK_EXPECT (comma-separated, default
--     200) is unexpected; the wrapped script's own global counter `bad` (its body checks) is
--     summed too.
-- done() prints the wrapped script's summary, then one line "soak NAME: ..." that run.sh reads.
--
--   SOAK_SCRIPT=bench/registry/query.lua SOAK_NAME=query SOAK_RATE=200 \
--     wrk -t1 -c8 -d60s -s bench/soak/paced.lua http://127.0.0.1:PORT
dofile(assert(os.getenv("SOAK_SCRIPT"), "set SOAK_SCRIPT to the wrk script to run"))

local inner_setup, inner_init, inner_response, inner_done = setup, init, response, done
local name = os.getenv("SOAK_NAME") or os.getenv("SOAK_SCRIPT")
local rate = tonumber(os.getenv("SOAK_RATE") or "0")
local nthreads = tonumber(os.getenv("SOAK_THREADS") or "1")
local expected = {}
for s in (os.getenv("SOAK_EXPECT") or "200"):gmatch("%d+") do expected[tonumber(s)] = true end
local soak_threads = {}

function setup(thread)
  if inner_setup then inner_setup(thread) end
  table.insert(soak_threads, thread)
end

function init(args)
  if inner_init then inner_init(args) end
  soak_status, soak_unexpected = {}, 0
end

function response(status, headers, body)
  if inner_response then inner_response(status, headers, body) end
  soak_status[status] = (soak_status[status] or 0) + 1
  if not expected[status] then soak_unexpected = soak_unexpected + 1 end
end

if rate > 0 then
  local ffi = require("ffi")
  ffi.cdef [[
    typedef struct { long tv_sec; long tv_nsec; } soak_timespec;
    int clock_gettime(int clock, soak_timespec *now);
  ]]
  local ts = ffi.new("soak_timespec")
  local CLOCK_MONOTONIC = 1
  local function now()
    ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
    return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) * 1e-9
  end
  local interval = nthreads / rate
  local catch_up = 1.0  -- seconds
  local slot

  function delay()
    local t = now()
    slot = slot and math.max(slot + interval, t - catch_up) or t
    return math.max(0, math.floor((slot - t) * 1000 + 0.5))
  end
end

function done(summary, latency, requests)
  if inner_done then inner_done(summary, latency, requests) end
  local by, unexpected, bad = {}, 0, 0
  for _, t in ipairs(soak_threads) do
    unexpected = unexpected + (t:get("soak_unexpected") or 0)
    bad = bad + (t:get("bad") or 0)
    for s, n in pairs(t:get("soak_status") or {}) do by[s] = (by[s] or 0) + n end
  end
  local statuses = {}
  for s, n in pairs(by) do table.insert(statuses, s .. "x" .. n) end
  table.sort(statuses)
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format("soak %s: requests %d secs %.1f rate %.1f unexpected %d bad %d " ..
    "socket_errors %d timeouts %d p50_ms %.1f p99_ms %.1f max_ms %.0f statuses %s\n", name,
    summary.requests, secs, summary.requests / secs, unexpected, bad,
    e.connect + e.read + e.write + e.timeout, e.timeout, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, table.concat(statuses, ",")))
end
