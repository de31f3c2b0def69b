#pragma once
// What GET /healthz answers, and the check the service hands in.
#include <functional>
#include <string>

namespace tarnvale::metrics {

// 200 "ok", or 503 and `reason`, a short generic line ("database
// unavailable"). `detail` is for the log only: it may name the server and
// the account.
struct Health {
  bool ok = true;
  std::string reason;  // when not ok
  std::string detail{};  // when not ok; never in the response
};
using HealthCheck = std::function<Health()>;

}  // namespace tarnvale::metrics
