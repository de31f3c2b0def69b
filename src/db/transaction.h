#pragma once
// A transaction on one connection: rolled back on every way out unless
// committed, so a failed step leaves nothing behind.
#include "common/error.h"
#include "db/connection.h"

namespace tarnvale::db {

class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  MaybeError begin();
  MaybeError commit();

 private:
  Connection& conn_;
  bool open_ = false;
};

}  // namespace tarnvale::db
