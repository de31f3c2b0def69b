/*
 * Finds a file kind by its key with a linear scan of a constant table, so the pointer it returns
 * stays valid while the program runs.
 */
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

}  // namespace tarnvale::handlers
