-- wrk script: GET over the targets listed in $PATHS, in turn. A line is "PATH" or "PATH MARK":
-- the answer must be 200 and, with a MARK, hold that text. Run it with as many connections as
-- threads (-tN -cN): each thread then has one request in flight and knows which target an answer
-- belongs to. Options:
--   $XFF=1      every request names another client in X-Forwarded-For (10.x.y.z over $CLIENTS
--               addresses, default 4096), for a registry that trusts 127.0.0.1 as a proxy, so
--               the public rate limit counts each simulated client on its own;
--   $TOKENS     a file of bearer tokens, one per line, sent in turn (Authorization: Bearer).
package.path = (debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "../lua/?.lua;" ..
  package.path
local common = require("wrk_common")
setup = common.setup

function init(args)
  targets = {}
  for _, line in ipairs(common.lines((assert(os.getenv("PATHS"), "set PATHS")))) do
    local path, mark = line:match("^(%S+)%s*(.*)$")
    table.insert(targets, {path = path, mark = mark ~= "" and mark or nil})
  end
  tokens = os.getenv("TOKENS") and common.lines(os.getenv("TOKENS")) or nil
  xff = os.getenv("XFF") == "1"
  clients = tonumber(os.getenv("CLIENTS") or "4096")
  n = id * 7919  -- threads start at different places of the lists
end

function request()
  n = n + 1
  current = targets[n % #targets + 1]
  local headers = {}
  if tokens then headers["Authorization"] = "Bearer " .. tokens[n % #tokens + 1] end
  if xff then
    local c = n % clients
    headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", math.floor(c / 65536) % 256,
                                               math.floor(c / 256) % 256, c % 256)
  end
  return wrk.format("GET", current.path, headers)
end

function response(status, headers, body)
  common.count(status == 200 and (not current.mark or body:find(current.mark, 1, true) ~= nil),
               "GET " .. current.path, status, body)
end
