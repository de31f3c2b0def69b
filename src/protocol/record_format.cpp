/*
 * Renders a record's header and its payload's address as one line of text; the payload's contents
 * are not read, and a null pointer gives <nil>.
 */
#include "protocol/record_format.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarnvale::protocol {

std::string formatRecord(const Phead& head, const void* data) {
  const std::string payload = data ? fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(data)) : "<nil>";
  return fmt::format("&{{Phead:{{Uuid:{} Timestamp:{} Role:{} Cmd:{}}} Data:{}}}", head.Uuid.toString(), head.Timestamp,
                     head.Role, head.Cmd, payload);
}

}  // namespace tarnvale::protocol
