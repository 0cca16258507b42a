-- wrk script: plain keep-alive GETs; counts answers whose status is not the expected one
-- (200 for the JSON document, 302 for a download), so a fast stream of errors cannot pass
-- for throughput.
local bad = 0
function response(status, headers, body)
  if status ~= 200 and status ~= 302 then bad = bad + 1 end
end
function done(summary, latency, requests)
  io.write(string.format("unexpected statuses: %d\n", bad))
end
