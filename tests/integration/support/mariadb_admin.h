#pragma once
// A root client of the local stack's MariaDB (over its unix socket), for
// setting up and inspecting tables in server tests. Failures end the test.
#include <mysql.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::testing {

using SqlCell = std::optional<std::string>;  // nullopt: SQL NULL
using SqlRows = std::vector<std::vector<SqlCell>>;

class MariadbAdmin {
 public:
  // Connects as root to database `test` through TARNVALE_TEST_DB_SOCKET.
  MariadbAdmin();

  // Runs one statement; throws with the server's text when it fails.
  void exec(std::string_view sql);
  // Runs a query and returns every row.
  SqlRows query(std::string_view sql);
  // The single value of a one-row, one-column query.
  SqlCell scalar(std::string_view sql);
  // A string literal for `text`, escaped by the server's rules.
  std::string quote(std::string_view text);

 private:
  struct Closer {
    void operator()(MYSQL* m) const noexcept { mysql_close(m); }
  };
  std::unique_ptr<MYSQL, Closer> mysql_;
};

// Stops or starts the stack's MariaDB, keeping its data (scripts/stack).
void stackStopOne(const std::string& name);
void stackStartOne(const std::string& name);

}  // namespace tarnvale::testing
