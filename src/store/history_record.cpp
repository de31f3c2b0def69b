/*
 * Works out which documents a write changed and builds the INSERT that records them.
 * changedDocuments compares digests, not texts, so the stored record must still carry the digests
 * from before the write while its documents are already the new ones. insertHistorySql and
 * insertHistoryParams must be given the same number of changes; zero would leave the VALUES list
 * empty, so writeDocuments skips the insert then.
 */
#include "store/history_record.h"

#include <fmt/format.h>

#include "model/documents.h"
#include "store/digest.h"

namespace tarnvale::store {

std::vector<HistoryChange> changedDocuments(const model::Device& stored, const std::vector<std::string>& newDigests) {
  static const std::string kEmptyDigest = md5Hex("");
  std::vector<HistoryChange> changes;
  for (std::size_t i = 0; i < model::kDocumentNames.size() && i < newDigests.size(); ++i) {
    const std::string name(model::kDocumentNames[i]);
    const auto digest = stored.ConfigMd5s.find(name);
    const std::string before = digest == stored.ConfigMd5s.end() ? std::string() : digest->second;
    // A missing or empty old digest counts as that of the empty text, so a document that had no
    // digest and is still empty is no change.
    if ((before.empty() ? kEmptyDigest : before) == newDigests[i]) continue;
    const auto doc = stored.Configs.find(name);
    HistoryChange change{model::kDocumentNames[i], std::nullopt, newDigests[i], std::nullopt};
    if (!before.empty()) change.digestBefore = before;
    if (doc != stored.Configs.end() && !doc->second.empty()) change.document = doc->second;
    changes.push_back(std::move(change));
  }
  return changes;
}

std::string insertHistorySql(std::size_t rows) {
  std::string values;
  for (std::size_t i = 0; i < rows; ++i) values += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
  return fmt::format(
      "INSERT INTO config_history (dev_id, doc_name, digest_before, digest_after, document, source, changed_at) "
      "VALUES {}",
      values);
}

std::vector<db::Param> insertHistoryParams(const std::string& devId, const std::vector<HistoryChange>& changes,
                                           const std::string& source, db::TimePoint at) {
  const std::string when = db::formatLocalDateTime(at);
  std::vector<db::Param> params;
  params.reserve(changes.size() * 7);
  for (const auto& c : changes) {
    // The order must match the column list in insertHistorySql.
    params.insert(params.end(),
                  {devId, std::string(c.docName), c.digestBefore, c.digestAfter, c.document, source, when});
  }
  return params;
}

}  // namespace tarnvale::store
