#pragma once
// Opening the shared database: the process-wide connection pool.
#include "common/error.h"
#include "db/settings.h"

namespace tarnvale::db {

// Opens the database with the configured account on the built-in host, port
// and database, asks for the server version and pings it. Returns the first
// failure. On success the process-wide pool uses these settings.
MaybeError Init();

// The same with explicit settings (tests, tools).
MaybeError Open(const Settings& settings);

}  // namespace tarnvale::db
