-- wrk script: POST /v1/certificates, each request with a body not sent before, so each one
-- issues a new certificate (lookup miss, insert, audit insert).
--
-- Bodies come from $ISSUE_DIR/*.json (default issue/, written by make_bodies.py). Each wrk thread takes its own slice; a
-- thread that runs out starts over, and those repeats are refreshes (200), counted apart.
--
--   wrk -t2 -c16 -d15s -s issue.lua http://127.0.0.1:8080
local threads = {}
local counter = 0

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  bodies = {}
  local dir = os.getenv("ISSUE_DIR") or "issue"
  local p = io.popen("ls " .. dir)
  local names = {}
  for name in p:lines() do table.insert(names, name) end
  p:close()
  local nthreads = tonumber(os.getenv("WRK_THREADS") or "2")
  for i, name in ipairs(names) do
    if (i - 1) % nthreads == id then
      local f = assert(io.open(dir .. "/" .. name, "rb"))
      table.insert(bodies, f:read("*a"))
      f:close()
    end
  end
  assert(#bodies > 0, "no bodies in " .. dir .. " for thread " .. id)
  next_body = 1
  issued, refreshed, bad = 0, 0, 0
end

function request()
  local body = bodies[next_body]
  next_body = next_body % #bodies + 1
  return wrk.format("POST", "/v1/certificates", {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  if status == 201 then
    issued = issued + 1
  elseif status == 200 then
    refreshed = refreshed + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local issued_total, refreshed_total, bad_total = 0, 0, 0
  for _, t in ipairs(threads) do
    issued_total = issued_total + t:get("issued")
    refreshed_total = refreshed_total + t:get("refreshed")
    bad_total = bad_total + t:get("bad")
  end
  local secs = summary.duration / 1e6
  io.write(string.format(
    "issued/s: %.1f  (issued %d, refreshed %d, unexpected %d)  p50 %.2f ms  p99 %.2f ms\n",
    issued_total / secs, issued_total, refreshed_total, bad_total,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
