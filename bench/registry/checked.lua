-- Shared part of the wrk scripts of run.sh for routes whose answers are checked: every thread
-- counts the answers its route expects and all others, and done() prints the rate of expected
-- answers only, so that errors cannot pass for throughput. A route script loads this file
-- (dofile(os.getenv("WRK_LIB"))), sets `label`, defines request() and expected(status, body),
-- and may define prepare() for its per-thread state; lines(path) reads a list file.
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../lua/?.lua;" ..
  package.path
local common = require("wrk_common")
setup = common.setup
lines = common.lines

function init(args)
  math.randomseed(os.time() * 1000 + id * 7919 + tonumber(tostring({}):match("0x(%x+)"), 16))
  ok, bad, last_bad = 0, 0, ""
  if prepare then prepare() end
end

function response(status, headers, body)
  if expected(status, body) then
    ok = ok + 1
  else
    bad = bad + 1
    last_bad = status .. " " .. body:sub(1, 200):gsub("%s+", " ")
  end
end

function done(summary, latency, requests)
  local ok_total, bad_total, sample = 0, 0, ""
  for _, t in ipairs(common.threads()) do
    ok_total = ok_total + t:get("ok")
    bad_total = bad_total + t:get("bad")
    if t:get("last_bad") ~= "" then sample = t:get("last_bad") end
  end
  io.write(string.format("%s/s: %.1f  (unexpected %d)  p50 %.2f ms  p99 %.2f ms%s\n", label,
    ok_total / (summary.duration / 1e6), bad_total, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, sample ~= "" and ("  last unexpected: " .. sample) or ""))
end
