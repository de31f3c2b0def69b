#pragma once
// Opening the shared database: the process-wide connection pool.
#include "common/error.h"
#include "db/pool.h"
#include "db/settings.h"

namespace tarnvale::db {

// Opens the database with `settings`, asks for the server version and pings
// it. Returns the first failure. On success `pool` uses these settings.
MaybeError Open(Pool& pool, const Settings& settings);

}  // namespace tarnvale::db
