/*
 * Wraps one connection of the MariaDB C client. Each statement's result is fetched whole before
 * the call returns, which leaves the connection free for the next statement. query() copies the
 * rows into owned strings and scalar() builds on it; a failure surfaces as std::runtime_error.
 */
#include "support/mariadb_admin.h"

#include <fmt/format.h>

#include <stdexcept>

#include "support/stack_guard.h"
#include "support/test_env.h"

namespace tarnvale::testing {

namespace {

struct ResultFreer {
  void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};

}  // namespace

MariadbAdmin::MariadbAdmin() : mysql_(mysql_init(nullptr)) {
  if (!mysql_) throw std::runtime_error("mysql_init failed");
  mysql_options(mysql_.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const std::string socket = env("TARNVALE_TEST_DB_SOCKET");
  if (mysql_real_connect(mysql_.get(), nullptr, "root", nullptr, "test", 0, socket.c_str(), 0) == nullptr) {
    // mysql_ is already constructed here, so the throw still closes the handle although the
    // class's destructor does not run.
    throw std::runtime_error(fmt::format("root connection failed: {}", mysql_error(mysql_.get())));
  }
}

void MariadbAdmin::exec(std::string_view sql) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error(fmt::format("{}: {}", sql, mysql_error(mysql_.get())));
  }
  // A result set must be fetched even if unwanted, or the next statement fails as out of sync. A
  // statement without one gives null, for which unique_ptr skips the deleter.
  std::unique_ptr<MYSQL_RES, ResultFreer> discard(mysql_store_result(mysql_.get()));
}

SqlRows MariadbAdmin::query(std::string_view sql) {
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) {
    throw std::runtime_error(fmt::format("{}: {}", sql, mysql_error(mysql_.get())));
  }
  std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_store_result(mysql_.get()));
  if (!res) throw std::runtime_error(fmt::format("{}: no result set", sql));
  const unsigned n = mysql_num_fields(res.get());
  SqlRows rows;
  while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(res.get());
    std::vector<SqlCell> cells;
    for (unsigned i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        cells.emplace_back(std::nullopt);
      } else {
        // The explicit length keeps values that contain NUL bytes whole.
        cells.emplace_back(std::string(row[i], lengths[i]));
      }
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

SqlCell MariadbAdmin::scalar(std::string_view sql) {
  auto rows = query(sql);
  // No row at all throws, while a single NULL is returned as nullopt.
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error(fmt::format("{}: not one value", sql));
  return rows[0][0];
}

std::string MariadbAdmin::quote(std::string_view text) {
  // Room for each byte escaped to two, plus the terminating NUL: for "it's" the buffer is 9, n is
  // 5, and the quoted result has 7 characters.
  std::string out(text.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(mysql_.get(), out.data(), text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

void stackStopOne(const std::string& name) {
  if (!runStack("stop-one " + name)) throw std::runtime_error(fmt::format("stack stop-one {} failed", name));
}
void stackStartOne(const std::string& name) {
  if (!runStack("start-one " + name)) throw std::runtime_error(fmt::format("stack start-one {} failed", name));
}

}  // namespace tarnvale::testing
