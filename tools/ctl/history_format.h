#pragma once
// How tarnvalectl prints the configuration history: tables and diffs for
// people, JSON for scripts.
#include <optional>
#include <string>
#include <vector>

#include "ctl/config_history.h"

namespace tarnvale::tools {

// Newest first: when, document, digest before -> after, source. A header
// line, columns padded to their widest value.
std::string formatHistory(const std::vector<HistoryEntry>& entries);
// [{"changed_at", "doc", "digest_before", "digest_after", "source"}, ...]
std::string historyJson(const std::string& devId, const std::vector<HistoryEntry>& entries);

// The seven documents as of `at`: for each, the change in force then, or
// nullopt when none was recorded at or before it (same order as
// model::kDocumentNames).
std::string formatDocumentsAt(const std::string& devId, const std::string& at,
                              const std::vector<std::optional<HistoryEntry>>& docs);
std::string documentsAtJson(const std::string& devId, const std::string& at,
                            const std::vector<std::optional<HistoryEntry>>& docs);

// One side of a diff: the change that set the document, or nullopt for the
// document before the first recorded change (empty when that change had no
// digest before it).
struct DiffSide {
  std::optional<HistoryEntry> entry;
  std::optional<std::string> digestBefore;  // of the first change, when `entry` is nullopt
};

// A unified diff of the document between the two sides; JSON documents are
// compared pretty-printed, one member per line. Empty when they are the same.
std::string documentDiff(const std::string& docName, const DiffSide& from, const HistoryEntry& to);
std::string documentDiffJson(const std::string& devId, const std::string& docName, const DiffSide& from,
                             const HistoryEntry& to);

// The document text as the diff compares it.
std::string diffText(const std::optional<std::string>& document);

}  // namespace tarnvale::tools
