#include "ctl/unified_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace tarnvale::tools {
namespace {

struct Op {
  char kind;  // ' ', '-' or '+'
  const std::string* line;
};

// Beyond this many cells the middle is shown as removed and added whole:
// documents are small, and a table this size is still a few megabytes.
constexpr std::size_t kMaxCells = 4'000'000;

// The edit script of a[a0, a1) against b[b0, b1), by longest common subsequence.
void editScript(const std::vector<std::string>& a, std::size_t a0, std::size_t a1, const std::vector<std::string>& b,
                std::size_t b0, std::size_t b1, std::vector<Op>& out) {
  const std::size_t n = a1 - a0, m = b1 - b0;
  if (n == 0 || m == 0 || n * m > kMaxCells) {
    for (std::size_t i = a0; i < a1; ++i) out.push_back({'-', &a[i]});
    for (std::size_t j = b0; j < b1; ++j) out.push_back({'+', &b[j]});
    return;
  }
  // lcs[i][j]: common lines of a[a0+i..] and b[b0+j..].
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  const auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[at(i, j)] =
          a[a0 + i] == b[b0 + j] ? lcs[at(i + 1, j + 1)] + 1 : std::max(lcs[at(i + 1, j)], lcs[at(i, j + 1)]);
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[a0 + i] == b[b0 + j]) {
      out.push_back({' ', &a[a0 + i]});
      ++i, ++j;
    } else if (lcs[at(i + 1, j)] >= lcs[at(i, j + 1)]) {
      out.push_back({'-', &a[a0 + i++]});
    } else {
      out.push_back({'+', &b[b0 + j++]});
    }
  }
  for (; i < n; ++i) out.push_back({'-', &a[a0 + i]});
  for (; j < m; ++j) out.push_back({'+', &b[b0 + j]});
}

// "start,count" of a hunk side; diff -u writes a count of 1 as the start
// alone, and an empty side as the line before it.
std::string range(std::size_t start, std::size_t count) {
  if (count == 1) return fmt::format("{}", start + 1);
  return fmt::format("{},{}", count == 0 ? start : start + 1, count);
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string unifiedDiff(const std::vector<std::string>& from, const std::vector<std::string>& to,
                        std::string_view fromLabel, std::string_view toLabel, std::size_t context) {
  // Common head and tail need no table.
  std::size_t head = 0;
  while (head < from.size() && head < to.size() && from[head] == to[head]) ++head;
  std::size_t tail = 0;
  while (tail < from.size() - head && tail < to.size() - head &&
         from[from.size() - 1 - tail] == to[to.size() - 1 - tail]) {
    ++tail;
  }
  if (head == from.size() && head == to.size()) return {};

  std::vector<Op> ops;
  ops.reserve(from.size() + to.size());
  for (std::size_t i = 0; i < head; ++i) ops.push_back({' ', &from[i]});
  editScript(from, head, from.size() - tail, to, head, to.size() - tail, ops);
  for (std::size_t i = from.size() - tail; i < from.size(); ++i) ops.push_back({' ', &from[i]});

  std::string out = fmt::format("--- {}\n+++ {}\n", fromLabel, toLabel);
  // Line numbers before each op, on both sides.
  std::vector<std::size_t> aLine(ops.size() + 1), bLine(ops.size() + 1);
  for (std::size_t k = 0; k < ops.size(); ++k) {
    aLine[k + 1] = aLine[k] + (ops[k].kind != '+');
    bLine[k + 1] = bLine[k] + (ops[k].kind != '-');
  }
  std::size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') ++k;
    if (k == ops.size()) break;
    // A hunk: from `context` lines before this change to `context` lines
    // after the last change that is no more than 2 * context lines away.
    const std::size_t first = k >= context ? k - context : 0;
    std::size_t last = k;  // one past the last change
    std::size_t scan = k;
    while (scan < ops.size()) {
      if (ops[scan].kind != ' ') {
        last = scan + 1;
        ++scan;
        continue;
      }
      std::size_t run = scan;
      while (run < ops.size() && ops[run].kind == ' ') ++run;
      if (run == ops.size() || run - scan > 2 * context) break;
      scan = run;
    }
    const std::size_t end = std::min(ops.size(), last + context);
    out += fmt::format("@@ -{} +{} @@\n", range(aLine[first], aLine[end] - aLine[first]),
                       range(bLine[first], bLine[end] - bLine[first]));
    for (std::size_t i = first; i < end; ++i) {
      out += ops[i].kind;
      out += *ops[i].line;
      out += '\n';
    }
    k = end;
  }
  return out;
}

}  // namespace tarnvale::tools
