-- Helpers shared by wrk scripts (wrk's Lua: one state for setup/done, one per thread for the
-- rest). A script loads it with
--   package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../lua/?.lua;" ..
--     package.path
--   local common = require("wrk_common")
local M = {}
local threads = {}

-- wrk's setup hook: numbers the threads 0, 1, ... in their global `id`.
function M.setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

-- The threads, in the order setup() saw them (in done()).
function M.threads() return threads end

-- The sum over the threads of their global counter `name` (in done()).
function M.sum(name)
  local n = 0
  for _, t in ipairs(threads) do n = n + (t:get(name) or 0) end
  return n
end

-- The non-empty lines of the file at `path`.
function M.lines(path)
  local out = {}
  for line in io.lines(path) do
    if line ~= "" then table.insert(out, line) end
  end
  assert(#out > 0, path .. " is empty")
  return out
end

-- Counts an answer in the thread's globals `ok` or `bad`; the first few bad ones go to stderr
-- with `what` (the request) and the start of the body.
function M.count(good, what, status, body)
  if good then
    ok = (ok or 0) + 1
    return
  end
  bad = (bad or 0) + 1
  if bad <= 3 then io.stderr:write(string.format("%s: %d %s\n", what, status, body:sub(1, 200))) end
end

return M
