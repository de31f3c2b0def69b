#pragma once
// A configuration write inside the caller's transaction: the documents, the
// re-read of what the database then holds, the history rows and all seven
// digests. Every writer of documents goes through it, so that documents and
// their digests always change together.
#include <string>

#include "common/error.h"
#include "db/connection.h"
#include "db/datetime.h"
#include "model/device.h"
#include "store/config_columns.h"
#include "store/history_record.h"

namespace tarnvale::store {

// Writes `writes` to every row of `devId` and recomputes the digests from
// the first row as it then reads, locked until the transaction ends. The
// row as stored, with its new digests; Error::NotFound() when there is none.
// History rows are stamped `at`.
Result<model::Device> writeDocuments(db::Connection& conn, const std::string& devId, const DocumentWrites& writes,
                                     const HistoryRecording& history, db::TimePoint at);

}  // namespace tarnvale::store
