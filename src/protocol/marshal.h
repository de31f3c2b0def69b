#pragma once
// Encoding of outgoing messages. The broker client's `pub` calls
// `Marshal(payload)` for whatever it is given: a record, or the text of a
// policy file push.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/error.h"
#include "protocol/records.h"

namespace tarnvale::protocol {

// One compact JSON object, keys in field order ("uuid", "timestamp", "role",
// "cmd", "data", then the payload's), every key written: "uuid" canonical
// lowercase, integers as integers, an empty list as null, an empty payload
// reference as null. Fails only for a "content" value without a JSON form.
Result<std::string> Marshal(const PNbootReply& record);
Result<std::string> Marshal(const PCconfigUpdate& record);
// A bare text as one JSON string.
Result<std::string> Marshal(std::string_view text);

// A generic value (such as a configuration's "content") as compact JSON text.
Result<std::string> MarshalValue(const nlohmann::json& value);

}  // namespace tarnvale::protocol
