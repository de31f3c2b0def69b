#pragma once
// The wire forms of device messages: decoding of inbound records
// (Unmarshal) and encoding of outgoing ones (Marshal).
#include "protocol/marshal.h"    // IWYU pragma: export
#include "protocol/unmarshal.h"  // IWYU pragma: export
