#pragma once
// Configuration history rows: which documents a configuration write changed,
// and the statement that records them in `config_history`.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/datetime.h"
#include "db/value.h"
#include "model/device.h"

namespace tarnvale::store {

// How the store records history. Off by default: then it neither writes nor
// needs `config_history`.
struct HistoryRecording {
  bool enabled = false;
  // Where the changes written through this store come from.
  std::string source = "report";
};

struct HistoryChange {
  std::string_view docName;  // one of model::kDocumentNames
  db::Param digestBefore;    // nullopt: the row had no digest
  std::string digestAfter;
  db::Param document;  // the new text as stored; nullopt when it is empty (NULL)
};

// The documents of `stored` (read after the document update, before the
// digest update: new documents, old digests) whose digest changes to
// `newDigests` (same order as model::kDocumentNames). A document without a
// digest counts as empty: getting the digest of an empty document is no change.
std::vector<HistoryChange> changedDocuments(const model::Device& stored, const std::vector<std::string>& newDigests);

// "INSERT INTO config_history (...) VALUES (?, ...), ..." for `rows` rows.
std::string insertHistorySql(std::size_t rows);

// The parameters of insertHistorySql for `changes`, in order.
std::vector<db::Param> insertHistoryParams(const std::string& devId, const std::vector<HistoryChange>& changes,
                                           const std::string& source, db::TimePoint at);

}  // namespace tarnvale::store
