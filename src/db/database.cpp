/*
 * Tries out a new connection with a version query and a ping before handing it to the pool, so
 * failed settings are reported and leave the pool untouched.
 */
#include "db/database.h"

#include "db/connection.h"
#include "db/diagnostics.h"
#include "db/pool.h"

namespace tarnvale::db {

MaybeError Open(Pool& pool, const Settings& settings) {
  auto conn = Connection::open(settings);
  MaybeError error = conn.error;
  if (!error) error = conn.value->serverVersion().error;
  if (!error) error = conn.value->ping();
  if (error) {
    settings.diagnostics.reportOpenFailure(describe(settings), *error);
    return error;
  }
  pool.configure(settings, std::move(conn.value));
  return std::nullopt;
}

}  // namespace tarnvale::db
