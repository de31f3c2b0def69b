/*
 * Turns a --doc argument into a document name and a path, then loads the named files into a map
 * keyed by document name. Parsing opens no file, so a mistyped option is reported before anything
 * is read. Reading stops at the first file that fails and returns no documents, so a caller does
 * not get part of a set.
 */
#include "ctl/document_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "model/documents.h"

namespace tarnvale::tools {

Result<DocumentFile> parseDocumentOption(std::string_view value) {
  const auto eq = value.find('=');
  // The first "=" splits the value, so a path may itself contain "=". "fib=" is refused because eq
  // is 3 and eq + 1 equals the size, 4; "=x" is refused because eq is 0.
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) {
    return {{},
            Error(fmt::format("--doc takes NAME=PATH (NAME one of kel, kelmdm, kelnet, keldev, fib, nat, "
                              "firewall), not \"{}\"",
                              value))};
  }
  const std::string_view name = value.substr(0, eq);
  // Only the seven names: the stem must be the whole name or "<stem>.json".
  const auto index = model::documentIndex(name);
  if (!index || (name != model::kDocumentColumns[*index] && name != model::kDocumentNames[*index])) {
    return {
        {},
        Error(fmt::format("--doc: unknown document \"{}\" (kel, kelmdm, kelnet, keldev, fib, nat, firewall)", name))};
  }
  return {DocumentFile{std::string(model::kDocumentNames[*index]), std::string(value.substr(eq + 1))}, std::nullopt};
}

Result<std::map<std::string, nlohmann::json>> readDocumentFiles(const std::vector<DocumentFile>& files) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& f : files) {
    std::ifstream in(f.path, std::ios::binary);
    if (!in) {
      const std::string reason = std::error_code(errno, std::generic_category()).message();
      return {{}, Error(fmt::format("{}: {}: {}", f.name, f.path, reason))};
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {{}, Error(fmt::format("{}: {}: read failed", f.name, f.path))};
    std::string content = std::move(text).str();
    // The limit is inclusive: a file of exactly 16777216 bytes passes.
    if (content.size() > kMaxDocumentBytes) {
      return {{}, Error(fmt::format("{}: {}: larger than {} bytes", f.name, f.path, kMaxDocumentBytes))};
    }
    // The column holds JSON: a file that is not JSON would be refused by
    // the database in the middle of the change.
    if (!nlohmann::json::accept(content)) {
      return {{}, Error(fmt::format("{}: {}: not a JSON document", f.name, f.path))};
    }
    // The text is kept as one JSON string value, not as a parsed tree, so spacing and member order
    // survive unchanged. A name given twice keeps the file read last.
    out[f.name] = nlohmann::json(std::move(content));
  }
  return {std::move(out), std::nullopt};
}

}  // namespace tarnvale::tools
