#pragma once
// What GET /healthz reports: the service is healthy while the broker
// connection is up and the database answers.
#include "db/pool.h"
#include "metrics/exporter.h"

namespace tarnvale::app {

// `brokerConnected`: the broker connection is up now (not merely made once).
// Pings the database on a pooled connection (bounded by the connection's
// time-outs) only when the broker is up.
metrics::Health checkHealth(bool brokerConnected, db::Pool& pool);

}  // namespace tarnvale::app
