/*
 * Turns connection settings into one label, such as app@db1:3306/main.
 */
#include "db/settings.h"

#include <fmt/format.h>

namespace tarnvale::db {

std::string describe(const Settings& s) { return fmt::format("{}@{}:{}/{}", s.user, s.host, s.port, s.database); }

}  // namespace tarnvale::db
