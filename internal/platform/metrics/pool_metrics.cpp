#include "internal/platform/metrics/pool_metrics.h"

#include <functional>
#include <string_view>

namespace orva::platform::metrics {

void RegisterPoolMetrics(Registry& registry, const std::shared_ptr<pg::Pool>& pool) {
  const std::weak_ptr<pg::Pool> weak = pool;
  auto read = [weak](std::function<double(const pg::PoolStats&)> pick) {
    return [weak, pick = std::move(pick)]() -> double {
      const auto p = weak.lock();
      return p ? pick(p->Stats()) : 0;
    };
  };
  struct Entry {
    std::string_view name, help, type;
    std::function<double(const pg::PoolStats&)> pick;
  };
  const Entry entries[] = {
      {"orva_db_pool_open_connections", "Database connections open or being opened.", "gauge",
       [](const pg::PoolStats& s) { return s.open; }},
      {"orva_db_pool_idle_connections", "Open database connections waiting in the pool.", "gauge",
       [](const pg::PoolStats& s) { return s.idle; }},
      {"orva_db_pool_in_use_connections", "Database connections handed out.", "gauge",
       [](const pg::PoolStats& s) { return s.open - s.idle; }},
      {"orva_db_pool_waiting_requests", "Requests waiting now for a free database connection.",
       "gauge", [](const pg::PoolStats& s) { return s.waiting; }},
      {"orva_db_pool_waits_total", "Requests that had to wait for a free database connection.",
       "counter", [](const pg::PoolStats& s) { return static_cast<double>(s.wait_count); }},
      {"orva_db_pool_wait_seconds_total", "Time spent waiting for a free database connection.",
       "counter",
       [](const pg::PoolStats& s) {
         return std::chrono::duration<double>(s.wait_duration).count();
       }},
      {"orva_db_pool_connections_opened_total", "Database connections opened.", "counter",
       [](const pg::PoolStats& s) { return static_cast<double>(s.opened); }},
  };
  for (const Entry& e : entries) registry.SetFunc(e.name, e.help, e.type, read(e.pick));
}

ReadinessCheck PoolReadiness(std::weak_ptr<pg::Pool> pool, std::chrono::milliseconds timeout) {
  return [pool = std::move(pool), timeout]() -> errors::Status {
    const auto p = pool.lock();
    if (!p) return errors::Error::New("no database");
    const errors::Status st = p->Ping(std::chrono::steady_clock::now() + timeout);
    if (!st.ok()) return st.error().Wrap("database unreachable");
    return errors::Ok();
  };
}

}  // namespace orva::platform::metrics
