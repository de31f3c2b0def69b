#pragma once
// How handlers raise alerts: they hand them over and go on; the mail goes
// out later, on a worker of its own, so that a reply never waits for SMTP.
#include <string>
#include <string_view>

#include "logging/caller.h"

namespace tarnvale::mail {

// Where an alert was raised. If its mail cannot be sent, the error line
// carries this place, as if the raiser had logged it.
using Origin = logging::CallSite;

// One alert: composed for the area and device id of `topic` (see sendMail).
struct Alert {
  std::string topic;
  std::string cmd;
  std::string subjectFormat;
  std::string body;
};

class Alerts {
 public:
  virtual ~Alerts() = default;
  // Never waits for the mail.
  void raise(Alert alert, Origin origin = Origin::here()) { post(std::move(alert), origin); }

 private:
  virtual void post(Alert alert, Origin origin) = 0;
};

}  // namespace tarnvale::mail
