#pragma once
// Decoding of inbound device messages into their records.
#include <string_view>

#include "common/error.h"
#include "protocol/records.h"

namespace tarnvale::protocol {

// Decodes `payload` into a freshly made record. Logs the payload ("%q") at
// trace level, then either the error's text at error level or the decoded
// record ("%+v") at debug level. On an error the record may be partly filled
// and is to be discarded.
//
// Rules: one JSON value with optional white space around it; an object, or
// null (which leaves the record empty); keys match exactly, else without
// regard to letter case; unknown keys are skipped; "uuid" a UUID text or
// null; "timestamp" an integer in the int64 range; texts strings or null;
// lists arrays or null; "data" an object or null; "content" any value,
// numbers as doubles. Bytes that are not valid UTF-8 inside strings become
// U+FFFD. Any failure fails the whole message.
MaybeError Unmarshal(std::string_view payload, PNboot& record);
MaybeError Unmarshal(std::string_view payload, PRconfig& record);
MaybeError Unmarshal(std::string_view payload, PNconfigMd5& record);
MaybeError Unmarshal(std::string_view payload, PRconfigMd5& record);
MaybeError Unmarshal(std::string_view payload, PMNnetworkModemRevision& record);

}  // namespace tarnvale::protocol
