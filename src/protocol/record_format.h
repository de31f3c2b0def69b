#pragma once
// The "%+v" rendering of a message record in the decode wrapper's debug line.
#include <string>

#include "protocol/records.h"

namespace tarnvale::protocol {

// &{Phead:{Uuid:U Timestamp:T Role:R Cmd:C} Data:D}: texts unquoted, the
// UUID canonical, D the address of the payload record ("0x...") or "<nil>".
std::string formatRecord(const Phead& head, const void* data);

template <class Record>
requires requires(const Record& r) { r.Data.has_value(); }
std::string formatRecord(const Record& record) {
  return formatRecord(static_cast<const Phead&>(record), record.Data ? &*record.Data : nullptr);
}

}  // namespace tarnvale::protocol
