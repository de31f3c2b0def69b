#pragma once
// The store's statements issued straight through Connector/C, prepared once,
// as the baseline the store's own rates are compared with.
#include <mysql.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvale::bench {

class BareStatement {
 public:
  BareStatement(MYSQL* mysql, const std::string& sql);
  ~BareStatement();
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;

  // Executes with text parameters; for a query, fetches the first row into
  // row() (NULL as nullopt). False on failure.
  bool run(const std::vector<std::string>& params);
  const std::vector<std::optional<std::string>>& row() const { return row_; }

 private:
  MYSQL_STMT* stmt_;
  std::vector<std::optional<std::string>> row_;
};

class BareClient {
 public:
  // Connects like the store does (utf8mb4) with the stack's account.
  BareClient();
  ~BareClient();
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  bool ok() const { return ok_; }
  bool exec(const std::string& sql);
  MYSQL* handle() { return mysql_; }

 private:
  MYSQL* mysql_;
  bool ok_ = false;
};

}  // namespace tarnvale::bench
