#pragma once
// Opening the shared database handle.
#include "common/error.h"

namespace tarnvale::db {

// Opens the database with the configured account on the built-in host, port
// and database, asks for the server version and pings it. Returns the first
// failure.
MaybeError Init();

}  // namespace tarnvale::db
