/*
 * Builds SQL over two parallel column lists, where the digest column at index i belongs to the
 * document column at index i, and leaves the hashing to the server.
 */
#include "support/device_rows.h"

#include <fmt/format.h>

#include "model/documents.h"

namespace tarnvale::testing {

void matchStoredDigests(MariadbAdmin& db, const std::string& where) {
  std::string assignments;
  for (std::size_t i = 0; i < model::kDocumentColumns.size(); ++i) {
    assignments += fmt::format("{}{} = MD5(COALESCE({}, ''))", i ? ", " : "", model::kDigestColumns[i],
                               model::kDocumentColumns[i]);
  }
  db.exec(fmt::format("UPDATE devices SET {} WHERE {}", assignments, where));
}

int mismatchedDigests(MariadbAdmin& db) {
  std::string differs;
  for (std::size_t i = 0; i < model::kDocumentColumns.size(); ++i) {
    // The null-safe <=> yields 0 for a NULL digest, so NOT makes that row a mismatch; with = the
    // comparison would be NULL and the row would drop out of the count.
    differs += fmt::format("{}NOT {} <=> MD5(COALESCE({}, ''))", i ? " OR " : "", model::kDigestColumns[i],
                           model::kDocumentColumns[i]);
  }
  return std::stoi(db.scalar("SELECT COUNT(*) FROM devices WHERE " + differs).value_or("0"));
}

std::string deviceColumn(MariadbAdmin& db, const std::string& devId, const std::string& column) {
  const auto cell =
      db.scalar(fmt::format("SELECT {} FROM devices WHERE dev_id = {} ORDER BY id LIMIT 1", column, db.quote(devId)));
  return cell.value_or("<NULL>");
}

}  // namespace tarnvale::testing
