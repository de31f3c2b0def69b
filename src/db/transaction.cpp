#include "db/transaction.h"

namespace tarnvale::db {

MaybeError Transaction::begin() {
  if (auto err = conn_.command("START TRANSACTION")) return err;
  open_ = true;
  conn_.setInTransaction(true);
  return std::nullopt;
}

MaybeError Transaction::commit() {
  // Once COMMIT is on its way the change may be stored, answer or not.
  conn_.markWriteSent();
  auto err = conn_.command("COMMIT");
  open_ = false;
  conn_.setInTransaction(false);
  // Whether anything was stored is unknown: the connection is not reused.
  if (err) conn_.markBroken();
  return err;
}

Transaction::~Transaction() {
  if (!open_) return;
  conn_.setInTransaction(false);
  // A dead connection has lost its transaction with it on the server side.
  // A connection whose transaction may still be open is not reused.
  if (!conn_.broken() && conn_.command("ROLLBACK")) conn_.markBroken();
}

}  // namespace tarnvale::db
