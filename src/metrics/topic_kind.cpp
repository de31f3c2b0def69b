#include "metrics/topic_kind.h"

#include <array>
#include <vector>

namespace tarnvale::metrics {
namespace {

// The suffix of each kind as topic segments; "+" is the file kind.
struct Pattern {
  std::string_view kind;
  std::vector<std::string_view> segments;
};

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> kPatterns = {
      {"notify/boot", {"notify", "boot"}},
      {"report/config", {"report", "config"}},
      {"notify/config/md5", {"notify", "config", "md5"}},
      {"report/config/md5", {"report", "config", "md5"}},
      {"report/file/md5", {"report", "file", "+", "md5"}},
      {"cmd/file/content/md5", {"cmd", "file", "+", "content", "md5"}},
      {"notify/network/modem/revision", {"notify", "network", "modem", "revision"}},
  };
  return kPatterns;
}

// The longest kind has 5 words after the 3 identity segments.
constexpr std::size_t kMaxSegments = 8;

// Splits at "/" into `out`; returns the number of segments, or 0 when there
// are more than any kind has (no allocation: this runs for every message).
std::size_t split(std::string_view topic, std::array<std::string_view, kMaxSegments>& out) {
  std::size_t n = 0;
  while (true) {
    if (n == kMaxSegments) return 0;
    const auto slash = topic.find('/');
    out[n++] = topic.substr(0, slash);
    if (slash == std::string_view::npos) return n;
    topic.remove_prefix(slash + 1);
  }
}

std::size_t indexOf(std::string_view kind) {
  for (std::size_t i = 0; i < kTopicKinds.size(); ++i) {
    if (kTopicKinds[i] == kind) return i;
  }
  return kTopicKinds.size() - 1;
}

}  // namespace

std::size_t topicKindIndex(std::string_view topic) {
  // area / role segment / device id / the kind's own words
  constexpr std::size_t kIdentitySegments = 3;
  std::array<std::string_view, kMaxSegments> segments;
  const std::size_t count = split(topic, segments);
  if (count <= kIdentitySegments) return indexOf("other");
  for (const auto& p : patterns()) {
    if (count != kIdentitySegments + p.segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < p.segments.size() && match; ++i) {
      match = p.segments[i] == "+" || p.segments[i] == segments[kIdentitySegments + i];
    }
    if (match) return indexOf(p.kind);
  }
  return indexOf("other");
}

}  // namespace tarnvale::metrics
