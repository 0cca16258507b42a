// Metrics and readiness of a program's PostgreSQL pool.
//
// RegisterPoolMetrics adds to a Registry the gauges orva_db_pool_open_connections,
// orva_db_pool_idle_connections, orva_db_pool_in_use_connections and
// orva_db_pool_waiting_requests and the counters orva_db_pool_waits_total,
// orva_db_pool_wait_seconds_total and orva_db_pool_connections_opened_total, read from
// Pool::Stats() at each scrape. The registry keeps only a weak reference: a pool that is gone
// reads as zero. PoolReadiness is an OpsServer readiness check: one trivial statement within
// `timeout`. Both are safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "internal/platform/metrics/ops_server.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/pg/pool.h"

namespace orva::platform::metrics {

void RegisterPoolMetrics(Registry& registry, const std::shared_ptr<pg::Pool>& pool);

[[nodiscard]] ReadinessCheck PoolReadiness(std::weak_ptr<pg::Pool> pool,
                                           std::chrono::milliseconds timeout);

}  // namespace orva::platform::metrics
