#pragma once
// A unified diff of two texts, line by line, as `diff -u` prints it.
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::tools {

// The lines of `text` without their "\n"; no trailing empty line.
std::vector<std::string> splitLines(std::string_view text);

// The "---"/"+++" header with the labels, then the hunks with `context`
// lines around each change. Empty when the texts have the same lines.
std::string unifiedDiff(const std::vector<std::string>& from, const std::vector<std::string>& to,
                        std::string_view fromLabel, std::string_view toLabel, std::size_t context = 3);

}  // namespace tarnvale::tools
