#include "handlers/file_sync.h"

#include <array>
#include <utility>

namespace tarnvale::handlers {

void fileSync::beginPush(std::string device) {
  std::lock_guard lock(queueMu_);
  pushTarget_ = std::move(device);
  token_ = false;
}

void fileSync::endPush() {
  std::lock_guard lock(queueMu_);
  pushTarget_.reset();
  token_ = false;
}

bool fileSync::acknowledge(std::string_view device) {
  std::lock_guard lock(queueMu_);
  if (!pushTarget_ || *pushTarget_ != device) return false;
  token_ = true;
  return true;
}

bool fileSync::takeToken() {
  std::lock_guard lock(queueMu_);
  return std::exchange(token_, false);
}

namespace {
fileSync fibSync;
fileSync natSync;
fileSync firewallSync;

const std::array<FileKind, 3> kFileKinds{{
    {"fib", "fib.json", protocol::TCfileFibContent, fibSync},
    {"nat", "nat.json", protocol::TCfileNatContent, natSync},
    {"firewall", "firewall.json", protocol::TCfileFirewallContent, firewallSync},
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
