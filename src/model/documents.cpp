/*
 * Maps a document name to its column index by stem alone: "nat.json", "nat.txt" and "nat" all give
 * 5.
 */
#include "model/documents.h"

namespace tarnvale::model {

std::string_view columnStem(std::string_view documentName) { return documentName.substr(0, documentName.find('.')); }

std::optional<std::size_t> documentIndex(std::string_view documentName) {
  const auto stem = columnStem(documentName);
  for (std::size_t i = 0; i < kDocumentColumns.size(); ++i) {
    if (kDocumentColumns[i] == stem) return i;
  }
  return std::nullopt;
}

}  // namespace tarnvale::model
