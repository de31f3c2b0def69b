#include "app/health.h"

#include "db/connection.h"

namespace tarnvale::app {

metrics::Health checkHealth(bool brokerConnected, db::Pool& pool) {
  if (!brokerConnected) return {false, "broker not connected"};
  // The database's errors name the server and the user, never a password.
  if (auto err = pool.run(db::Access::Read, [](db::Connection& c) { return c.ping(); })) {
    return {false, "database: " + err->text()};
  }
  return {};
}

}  // namespace tarnvale::app
