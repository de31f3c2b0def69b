#pragma once
// A service subscribes right after "Connected" without waiting for the
// broker's answer: a boot that is answered shows its subscriptions are in
// place. Tests warm a freshly started service up this way before they count.
#include <functional>

#include "support/mariadb_admin.h"
#include "support/test_device.h"

namespace tarnvale::testing {

// Registers the device "warmup" and boots it from `device` (subscribed to
// the boot replies) until a boot is answered and `ready` holds, at most
// `attempts` times. Then removes the device and its boot row and clears
// what `device` received. False when the service never answered.
bool warmUp(
    TestDevice& device, MariadbAdmin& db, int attempts, const std::function<bool()>& ready = [] { return true; });

}  // namespace tarnvale::testing
