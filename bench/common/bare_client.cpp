/*
 * Runs SQL over one MySQL connection with as little as possible between the caller and
 * Connector/C. A client opens the connection, and statements prepared on its handle are then
 * executed repeatedly with text parameters. Each run binds the parameters, executes, and for a
 * query buffers the result and copies its first row out as optional strings. Statements borrow the
 * connection, so the client has to outlive them.
 */
#include "common/bare_client.h"

#include <cstdlib>

namespace tarnvale::bench {

namespace {
constexpr unsigned long kColumnBuffer = 4096;
}

BareStatement::BareStatement(MYSQL* mysql, const std::string& sql) : stmt_(mysql_stmt_init(mysql)) {
  mysql_stmt_prepare(stmt_, sql.data(), sql.size());
}

BareStatement::~BareStatement() { mysql_stmt_close(stmt_); }

bool BareStatement::run(const std::vector<std::string>& params) {
  std::vector<MYSQL_BIND> binds(params.size());
  // Sized up front because the binds keep pointers into it until the execute.
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    lengths[i] = params[i].size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i].data());
    binds[i].buffer_length = lengths[i];
    binds[i].length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return false;
  if (mysql_stmt_execute(stmt_) != 0) return false;
  const unsigned count = mysql_stmt_field_count(stmt_);
  if (count == 0) return true;

  if (mysql_stmt_store_result(stmt_) != 0) return false;
  std::vector<MYSQL_BIND> out(count);
  std::vector<std::string> buffers(count, std::string(kColumnBuffer, '\0'));
  std::vector<unsigned long> outLengths(count);
  std::vector<my_bool> nulls(count);
  for (unsigned i = 0; i < count; ++i) {
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = buffers[i].data();
    // The length reported for a longer column is its full length, but substr stops at the buffer:
    // a 5000-byte value comes back as its first 4096 bytes.
    out[i].buffer_length = kColumnBuffer;
    out[i].length = &outLengths[i];
    out[i].is_null = &nulls[i];
  }
  mysql_stmt_bind_result(stmt_, out.data());
  const int rc = mysql_stmt_fetch(stmt_);
  row_.clear();
  if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
    for (unsigned i = 0; i < count; ++i) {
      if (nulls[i]) {
        row_.emplace_back(std::nullopt);
      } else {
        row_.emplace_back(buffers[i].substr(0, outLengths[i]));
      }
    }
  }
  mysql_stmt_free_result(stmt_);
  // 1 is the fetch error. Finding no row also counts as success and leaves row() empty.
  return rc != 1;
}

BareClient::BareClient() : mysql_(mysql_init(nullptr)) {
  const char* user = std::getenv("TARNVALE_TEST_DB_USER");
  const char* pass = std::getenv("TARNVALE_TEST_DB_PASS");
  // ok_ stays false, and the initialised handle is still closed by the destructor.
  if (user == nullptr || pass == nullptr) return;
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // TARNVALE_BENCH_DB_PORT: the database behind a relay (bench/load/delay_relay).
  const char* port = std::getenv("TARNVALE_BENCH_DB_PORT");
  const unsigned dbPort = port == nullptr ? 3306U : static_cast<unsigned>(std::strtoul(port, nullptr, 10));
  ok_ = mysql_real_connect(mysql_, "127.0.0.1", user, pass, "test", dbPort, nullptr, 0) != nullptr;
}

BareClient::~BareClient() { mysql_close(mysql_); }

bool BareClient::exec(const std::string& sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return false;
  MYSQL_RES* res = mysql_store_result(mysql_);
  // A pending result must be taken off the connection before the next command.
  if (res != nullptr) mysql_free_result(res);
  return true;
}

}  // namespace tarnvale::bench
