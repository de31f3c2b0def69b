/*
 * Sends boots until one is answered and the caller's condition holds, then removes its own traces.
 */
#include "support/warm_up.h"

#include <fmt/format.h>

#include <chrono>

namespace tarnvale::testing {

bool warmUp(TestDevice& device, MariadbAdmin& db, int attempts, const std::function<bool()>& ready) {
  using namespace std::chrono_literals;
  constexpr const char* kTopic = "local/devid/warmup/notify/boot";
  db.exec("INSERT INTO devices (dev_id, apply_from) VALUES ('warmup', 'cloud')");
  std::size_t replies = 0;
  bool warm = false;
  for (int i = 0; i < attempts && !warm; ++i) {
    device.publish(kTopic, fmt::format(R"({{"uuid":"00000000-0000-4000-8000-{:012}","timestamp":1700000000,)"
                                       R"("role":"device","cmd":"dev_boot"}})",
                                       i));
    // The count is cumulative, as nothing is cleared inside the loop: after one reply with `ready`
    // still false, the next round waits for two. A timeout just leads to the next attempt.
    replies = device.waitForTopic(fmt::format("{}/reply", kTopic), replies + 1, 300ms).size();
    warm = replies > 0 && ready();
  }
  db.exec("DELETE FROM devices WHERE dev_id = 'warmup'");
  db.exec("DELETE FROM boot_msgs WHERE dev_id = 'warmup'");
  device.clear();
  return warm;
}

}  // namespace tarnvale::testing
