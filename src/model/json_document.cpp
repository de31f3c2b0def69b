/*
 * Takes a database value as document text, judging it by its kind and not by its content.
 */
#include "model/json_document.h"

#include <fmt/format.h>

namespace tarnvale::model {

MaybeError JsonDocument::Scan(const db::Value& value) {
  switch (value.kind) {
    // Clearing matters when a record is scanned again: the earlier row's text would otherwise
    // remain.
    case db::Value::Kind::Null: text_.clear(); return std::nullopt;
    case db::Value::Kind::Text:
    case db::Value::Kind::Bytes: text_ = value.data; return std::nullopt;
    default: return Error(fmt::format("cannot read a {} value as a JSON document", db::kindName(value.kind)));
  }
}

}  // namespace tarnvale::model
