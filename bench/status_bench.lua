-- Prints one machine-readable line at the end of a wrk run: requests/s, latency p50 and p99
-- in microseconds, and errors (connect, read, write, timeout, non-2xx).
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d %d %d\n", summary.requests / seconds,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout + e.status))
end
