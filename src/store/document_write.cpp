/*
 * Updates the given documents, reads the row back under a lock and derives the digests from that
 * text rather than from what was sent, so that they match what the database holds. The history
 * comparison comes before the digest update because it needs the old digests. No transaction is
 * opened here: the caller must have begun one, or the row lock would not last until the digests
 * are written.
 */
#include "store/document_write.h"

#include <array>
#include <vector>

#include "model/documents.h"
#include "store/device_row.h"
#include "store/digest.h"
#include "store/exact_id.h"

namespace tarnvale::store {
namespace {

// The latest committed row, locked until the transaction ends.
const std::string kSelectDeviceForUpdate =
    "SELECT * FROM devices WHERE " + exactId("dev_id") + " ORDER BY id LIMIT 1 FOR UPDATE";

}  // namespace

Result<model::Device> writeDocuments(db::Connection& conn, const std::string& devId, const DocumentWrites& writes,
                                     const HistoryRecording& history, db::TimePoint at) {
  // Empty writes skip the update but still recompute the digests; UpdateReportedConfigsByDevID
  // relies on that, having run the update itself in the same transaction.
  if (!writes.empty()) {
    std::vector<db::Param> params;
    params.reserve(writes.size() + 2);
    for (const auto& entry : writes) params.push_back(entry.second);
    params.emplace_back(devId);
    params.emplace_back(devId);
    if (auto err = conn.execute(updateDocumentsSql(writes), params).error) return {{}, std::move(err)};
  }

  auto read = readDeviceRow(conn, kSelectDeviceForUpdate, devId);
  if (read.error) return {{}, std::move(read.error)};
  model::Device& stored = read.value;

  std::vector<std::string> newDigests;
  newDigests.reserve(model::kDocumentNames.size());
  for (const auto name : model::kDocumentNames) newDigests.push_back(md5Hex(stored.Configs.at(std::string(name))));

  // The re-read row still holds the old digests: what changes is known
  // without another statement, and nothing is written when nothing did.
  if (history.enabled) {
    const auto changes = changedDocuments(stored, newDigests);
    if (!changes.empty()) {
      const auto params = insertHistoryParams(devId, changes, history.source, at);
      if (auto err = conn.execute(insertHistorySql(changes.size()), params).error) return {{}, std::move(err)};
    }
  }

  // Bound in the order of kDocumentNames, changed or not, with the id twice after them.
  std::vector<db::Param> digests(newDigests.begin(), newDigests.end());
  digests.emplace_back(devId);
  digests.emplace_back(devId);
  if (auto err = conn.execute(updateDigestsSql(), digests).error) return {{}, std::move(err)};

  for (std::size_t i = 0; i < model::kDocumentNames.size(); ++i) {
    stored.ConfigMd5s[std::string(model::kDocumentNames[i])] = newDigests[i];
  }
  return {std::move(stored), std::nullopt};
}

}  // namespace tarnvale::store
