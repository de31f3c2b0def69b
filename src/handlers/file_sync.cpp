#include "handlers/file_sync.h"

#include <array>

namespace tarnvale::handlers {

namespace {
const std::array<FileKind, 3> kFileKinds{{
    {"fib", "fib.json", protocol::TCfileFibContent},
    {"nat", "nat.json", protocol::TCfileNatContent},
    {"firewall", "firewall.json", protocol::TCfileFirewallContent},
}};

}  // namespace

const FileKind* fileSyncs(std::string_view key) {
  for (const auto& kind : kFileKinds) {
    if (kind.key == key) return &kind;
  }
  return nullptr;
}

std::string deviceOfTopic(std::string_view topic) {
  const auto segments = protocol::splitTopic(topic);
  if (segments.size() < 3) return {};
  std::string device;
  device.append(segments[0]).append("/").append(segments[1]).append("/").append(segments[2]);
  return device;
}

}  // namespace tarnvale::handlers
