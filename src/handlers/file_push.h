#pragma once
#include <string>

#include "handlers/context.h"
#include "handlers/push_scheduler.h"

namespace tarnvale::handlers {

// One step of the push of `content` on `topic`, as the push scheduler calls
// it: an attempt publishes the file; the device's acknowledgement, the
// deadline and the last unacknowledged attempt (an alert) end it.
void syncKeldevFile(Context& ctx, PushStep step, const std::string& topic, const std::string& content);

}  // namespace tarnvale::handlers
