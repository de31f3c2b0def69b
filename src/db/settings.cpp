#include "db/settings.h"

#include <fmt/format.h>

#include "config/builtin.h"
#include "config/config.h"

namespace tarnvale::db {

Settings settingsFromConfig() {
  const auto& db = config::config().Db;
  Settings s;
  s.user = db.Username.empty() ? std::string(config::kDefaultDbUsername) : db.Username;
  s.password = db.Password;
  s.host = std::string(config::kDbHost);
  s.port = config::kDbPort;
  s.database = std::string(config::kDbName);
  return s;
}

std::string describe(const Settings& s) { return fmt::format("{}@{}:{}/{}", s.user, s.host, s.port, s.database); }

}  // namespace tarnvale::db
