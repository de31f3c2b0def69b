#pragma once
// One configuration document exactly as the database returned it: never
// parsed or checked here, and never written back from a record.
#include <string>

#include "common/error.h"
#include "db/value.h"

namespace tarnvale::model {

class JsonDocument {
 public:
  JsonDocument() = default;
  explicit JsonDocument(std::string text) : text_(std::move(text)) {}

  // Text and bytes are taken as they are; NULL leaves the document empty; a
  // value of any other kind is an error and leaves the document unchanged.
  MaybeError Scan(const db::Value& value);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const JsonDocument&) const = default;

 private:
  std::string text_;
};

}  // namespace tarnvale::model
