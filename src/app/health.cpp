#include "app/health.h"

#include "db/connection.h"

namespace tarnvale::app {

metrics::Health checkHealth(bool brokerConnected, db::Pool& pool) {
  // The broker client logs why it is not connected.
  if (!brokerConnected) return {false, "broker not connected", ""};
  // The database's errors name the server and the user, never a password:
  // they go to the log, and the answer stays generic.
  if (auto err = pool.run(db::Access::Read, [](db::Connection& c) { return c.ping(); })) {
    return {false, "database unavailable", "healthz: database: " + err->text()};
  }
  return {};
}

}  // namespace tarnvale::app
