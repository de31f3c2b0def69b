/*
 * Renders history entries as padded tables, as document listings and as diffs, each with a JSON
 * counterpart for scripts. The functions work on entries already fetched and return strings,
 * leaving the output to the caller. A diff goes from the stored text through pretty-printing and
 * line splitting to unifiedDiff, with labels that say which change each side is. The JSON diff
 * embeds that same text diff beside the stored contents.
 */
#include "ctl/history_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "ctl/unified_diff.h"
#include "model/documents.h"

namespace tarnvale::tools {
namespace {

using Json = nlohmann::ordered_json;

// Documents and ids may hold anything: invalid UTF-8 becomes U+FFFD.
std::string dumpJson(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }

Json orNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The tab ends the file name in a unified diff header; what follows it describes the version. The
// label has to tell an empty earlier document from one whose text was not recorded, because both
// are compared as no lines at all.
std::string sideLabel(const std::string& docName, const DiffSide& side) {
  if (side.entry) return fmt::format("{}\t{} md5 {}", docName, side.entry->changedAt, side.entry->digestAfter);
  if (!side.digestBefore) return fmt::format("{}\t(empty before the first recorded change)", docName);
  return fmt::format("{}\t(before the first recorded change: md5 {}, text not recorded)", docName, *side.digestBefore);
}

std::optional<std::string> sideDocument(const DiffSide& side) {
  return side.entry ? side.entry->document : std::nullopt;
}

// `content` is null both for an empty document and for an unrecorded one. Without an entry,
// `changed_at` is null and `md5` holds the earlier digest, if there was one.
Json sideJson(const DiffSide& side) {
  if (side.entry) {
    return Json{{"changed_at", side.entry->changedAt},
                {"md5", side.entry->digestAfter},
                {"content", orNull(side.entry->document)}};
  }
  return Json{{"changed_at", nullptr}, {"md5", orNull(side.digestBefore)}, {"content", nullptr}};
}

}  // namespace

std::string formatHistory(const std::vector<HistoryEntry>& entries) {
  std::vector<std::array<std::string, 4>> lines;
  lines.push_back({"CHANGED_AT", "DOCUMENT", "DIGEST", "SOURCE"});
  for (const auto& e : entries) {
    lines.push_back(
        {e.changedAt, e.docName, fmt::format("{} -> {}", e.digestBefore.value_or("-"), e.digestAfter), e.source});
  }
  // The header is measured with the rows: "firewall.json" widens the DOCUMENT column from 8 to 13,
  // and two spaces follow.
  std::array<std::size_t, 4> width{};
  for (const auto& l : lines) {
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], l[i].size());
  }
  std::string out;
  for (const auto& l : lines) {
    // The last column is left unpadded, so lines do not end in blanks.
    for (std::size_t i = 0; i + 1 < l.size(); ++i) out += fmt::format("{:<{}}  ", l[i], width[i]);
    out += l.back() + "\n";
  }
  return out;
}

std::string historyJson(const std::string& devId, const std::vector<HistoryEntry>& entries) {
  Json changes = Json::array();
  for (const auto& e : entries) {
    changes.push_back({{"changed_at", e.changedAt},
                       {"doc", e.docName},
                       {"digest_before", orNull(e.digestBefore)},
                       {"digest_after", e.digestAfter},
                       {"source", e.source}});
  }
  return dumpJson(Json{{"dev_id", devId}, {"changes", std::move(changes)}});
}

std::string formatDocumentsAt(const std::string& devId, const std::string& at,
                              const std::vector<std::optional<HistoryEntry>>& docs) {
  std::string out = fmt::format("device:     {}\nat:         {}\ndocuments:\n", devId, at);
  // docs[i] belongs to kDocumentNames[i]; the second bound keeps a shorter vector from being read
  // past its end.
  for (std::size_t i = 0; i < model::kDocumentNames.size() && i < docs.size(); ++i) {
    const auto& d = docs[i];
    if (!d) {
      out += fmt::format("  {:<14} (no change recorded at or before {})\n", model::kDocumentNames[i], at);
      continue;
    }
    out += fmt::format("  {:<14} md5 {}  changed {}  {}\n", model::kDocumentNames[i], d->digestAfter, d->changedAt,
                       d->document.value_or("(empty)"));
  }
  return out;
}

std::string documentsAtJson(const std::string& devId, const std::string& at,
                            const std::vector<std::optional<HistoryEntry>>& docs) {
  Json documents = Json::object();
  for (std::size_t i = 0; i < model::kDocumentNames.size() && i < docs.size(); ++i) {
    const std::string name(model::kDocumentNames[i]);
    const auto& d = docs[i];
    // A null here means no change was recorded by then. A change that left the document empty
    // gives an object whose `content` is null.
    documents[name] = d ? Json{{"changed_at", d->changedAt}, {"md5", d->digestAfter}, {"content", orNull(d->document)}}
                        : Json(nullptr);
  }
  return dumpJson(Json{{"dev_id", devId}, {"at", at}, {"documents", std::move(documents)}});
}

std::string diffText(const std::optional<std::string>& document) {
  if (!document) return {};
  // One member per line makes a change to one route one line of the diff.
  const Json parsed = Json::parse(*document, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse is compared as stored, so a diff is still produced for it.
  if (parsed.is_discarded()) return *document;
  // The ordered JSON type keeps members in their stored order, so reordering members shows up as a
  // change, while spacing does not.
  return parsed.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string documentDiff(const std::string& docName, const DiffSide& from, const HistoryEntry& to) {
  // This side has an entry, so its label and text come from there and digestBefore is not
  // consulted.
  const DiffSide toSide{to, std::nullopt};
  return unifiedDiff(splitLines(diffText(sideDocument(from))), splitLines(diffText(to.document)),
                     sideLabel(docName, from), sideLabel(docName, toSide));
}

std::string documentDiffJson(const std::string& devId, const std::string& docName, const DiffSide& from,
                             const HistoryEntry& to) {
  // `content` carries the stored text while `diff` compares the pretty-printed form. Going from
  // {"a":1} to {"a": 1} therefore gives two different digests and an empty diff.
  return dumpJson(Json{{"dev_id", devId},
                       {"doc", docName},
                       {"from", sideJson(from)},
                       {"to", sideJson(DiffSide{to, std::nullopt})},
                       {"diff", documentDiff(docName, from, to)}});
}

}  // namespace tarnvale::tools
