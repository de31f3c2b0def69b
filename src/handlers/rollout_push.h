#pragma once
// A rollout's push to one device: the same push a stale digest report
// starts (topic from the device's area and role, pacing, log lines, alert on
// give-up), under the same per-device lock, with its end told to the rollout.
#include <functional>
#include <string>

#include "common/error.h"
#include "handlers/context.h"
#include "handlers/file_sync.h"
#include "handlers/push_scheduler.h"

namespace tarnvale::handlers {

struct RolloutTarget {
  std::string devId;
  std::string area;  // the device's `area` column
  std::string role;  // its `s_role` column: "device" or "aggserv"
};

// Takes the push lock of `kind` for the device, runs `prepare` (which stores
// the new document and gives its text as the database now holds it) while
// the push already counts as running, then pushes that text. True: started,
// and `ended` gets its last step (Acknowledged, TimedOut or GivenUp) on the
// scheduler's thread. False: a push of that kind to the device runs here or
// in another instance, or the most pushes that may run are running; nothing
// was prepared. An error: the lock's or `prepare`'s, and nothing started.
Result<bool> startRolloutPush(Context& ctx, const RolloutTarget& target, const FileKind& kind,
                              const std::function<Result<std::string>()>& prepare, std::function<void(PushStep)> ended);

}  // namespace tarnvale::handlers
