/*
 * Maps a configuration report to column writes and builds the UPDATE texts that carry them.
 * documentWrites keys its result by column index, and updateDocumentsSql lists the columns in that
 * map's order, so the values must be bound in the same order, with the device id after them.
 */
#include "store/config_columns.h"

#include <fmt/format.h>

#include "model/documents.h"
#include "protocol/marshal.h"
#include "store/exact_id.h"

namespace tarnvale::store {

namespace {

// Names go into the SQL unescaped, so they must come from fixed lists. Columns a and b give "`a` =
// ?, `b` = ?".
std::string setList(const auto& columns) {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}` = ?", column);
  }
  return out;
}

}  // namespace

Result<DocumentWrites> documentWrites(const std::map<std::string, nlohmann::json>& configs) {
  DocumentWrites writes;
  for (const auto& [name, content] : configs) {
    const auto index = model::documentIndex(name);
    if (!index) continue;
    if (content.is_null()) {
      writes[*index] = std::nullopt;
    } else if (content.is_string()) {
      writes[*index] = content.get_ref<const std::string&>();
    } else {
      // Objects, lists, numbers and booleans are stored as their compact JSON
      // text, written as the service writes JSON on the wire (1 rather than 1.0).
      auto text = protocol::MarshalValue(content);
      // One document that cannot be marshalled fails the whole call, and the writes gathered so
      // far are dropped.
      if (text.error) {
        return {{}, Error(fmt::format("document {}: {}", model::kDocumentNames[*index], text.error->text()))};
      }
      writes[*index] = std::move(text.value);
    }
  }
  return {std::move(writes), std::nullopt};
}

// `writes` must not be empty: the SET list would be empty too, which is invalid SQL.
std::string updateDocumentsSql(const DocumentWrites& writes) {
  std::vector<std::string_view> columns;
  columns.reserve(writes.size());
  for (const auto& entry : writes) columns.push_back(model::kDocumentColumns.at(entry.first));
  return fmt::format("UPDATE devices SET {} WHERE {}", setList(columns), exactId("dev_id"));
}

const std::string& updateDigestsSql() {
  static const std::string sql =
      fmt::format("UPDATE devices SET {} WHERE {}", setList(model::kDigestColumns), exactId("dev_id"));
  return sql;
}

}  // namespace tarnvale::store
