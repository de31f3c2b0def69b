#pragma once
// Where and as whom the database is opened.
#include <string>

namespace tarnvale::db {

struct Settings {
  std::string user;
  std::string password;  // never printed
  std::string host;
  unsigned port = 0;
  std::string database;
};

// "user@host:port/database", for diagnostics: it leaves the password out.
std::string describe(const Settings& s);

}  // namespace tarnvale::db
