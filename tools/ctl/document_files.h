#pragma once
// Configuration documents an operator gives tarnvalectl as files
// (`--doc fib=PATH`): which document each names, and their contents.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tarnvale::tools {

struct DocumentFile {
  std::string name;  // the document: "fib.json", one of the seven
  std::string path;
};

// Parses the value of one --doc: "STEM=PATH" or "NAME.json=PATH", where the
// stem is one of kel, kelmdm, kelnet, keldev, fib, nat, firewall.
Result<DocumentFile> parseDocumentOption(std::string_view value);

// The largest document file taken; the column is a JSON document.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// Reads every file: document name -> its text, as the service stores a
// reported document (byte for byte). A file that cannot be read, is larger
// than the limit or is not one JSON document is an error naming the file.
Result<std::map<std::string, nlohmann::json>> readDocumentFiles(const std::vector<DocumentFile>& files);

}  // namespace tarnvale::tools
