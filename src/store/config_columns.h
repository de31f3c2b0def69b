#pragma once
// Turning a configuration report (document name -> content) into the column
// writes of `devices`, and the statements that carry them.
#include <cstddef>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/value.h"

namespace tarnvale::store {

// Document column index (see model::kDocumentColumns) -> value to write.
using DocumentWrites = std::map<std::size_t, db::Param>;

// Entries whose name's stem is not a document column are skipped. A string
// is written as its text, null as SQL NULL, any other JSON value as its
// compact JSON text. When several names share a stem, the last in name order
// wins.
Result<DocumentWrites> documentWrites(const std::map<std::string, nlohmann::json>& configs);

// "UPDATE devices SET `kel` = ?, ... WHERE <exact id>" for the columns of
// `writes`, whose names come from the fixed column list only.
std::string updateDocumentsSql(const DocumentWrites& writes);

// "UPDATE devices SET `kel_md5` = ?, ... (all seven) WHERE <exact id>".
// The id is bound twice (store/exact_id.h).
const std::string& updateDigestsSql();

}  // namespace tarnvale::store
