-- wrk script: POST /v1/certificates with bodies never sent before (from $ISSUE_DIR, written by
-- bench/registry/make_bodies.py), recording the identifier of every certificate answered 201.
-- done() writes them to $ACKED (default acked_ids.txt) and prints the answers by status.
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
  local nthreads = tonumber(os.getenv("WRK_THREADS") or "1")
  for i, name in ipairs(names) do
    if (i - 1) % nthreads == id then
      local f = assert(io.open(dir .. "/" .. name, "rb"))
      table.insert(bodies, f:read("*a"))
      f:close()
    end
  end
  next_body = 1
  acked = ""
  s201, s500, other = 0, 0, 0
end

function request()
  local body = bodies[next_body]
  next_body = next_body % #bodies + 1
  return wrk.format("POST", "/v1/certificates", {["Content-Type"] = "application/json"}, body)
end

function response(status, headers, body)
  if status == 201 then
    s201 = s201 + 1
    acked = acked .. body:match('"certificate_id":"(%x+)"') .. "\n"
  elseif status == 500 then
    s500 = s500 + 1
    if not body:find('"An internal server error occurred"', 1, true) then other = other + 1 end
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local out = assert(io.open(os.getenv("ACKED") or "acked_ids.txt", "w"))
  local n201, n500, nother = 0, 0, 0
  for _, t in ipairs(threads) do
    out:write(t:get("acked"))
    n201, n500, nother = n201 + t:get("s201"), n500 + t:get("s500"), nother + t:get("other")
  end
  out:close()
  local e = summary.errors
  io.write(string.format("issue: %d answers: 201 %d, 500 %d, unexpected %d; socket errors %d " ..
    "(timeouts %d); max latency %.0f ms\n", summary.requests, n201, n500, nother,
    e.connect + e.read + e.write + e.timeout, e.timeout, latency.max / 1000))
end
