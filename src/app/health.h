#pragma once
// What GET /healthz reports: the service is healthy while the broker
// connection is up and the database answers.
#include "db/pool.h"
#include "metrics/exporter.h"

namespace tarnvale::app {

// `brokerConnected`: the broker connection is up now (not merely made once).
// Pings the database on a pooled connection only when the broker is up. It
// may wait for a connection: the endpoint bounds how long a request waits
// for it (metrics/bounded_check.h).
metrics::Health checkHealth(bool brokerConnected, db::Pool& pool);

}  // namespace tarnvale::app
