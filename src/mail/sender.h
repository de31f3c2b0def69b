#pragma once
// SMTP sender: one plain-text mail over implicit TLS per call.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarnvale::mail {

struct SenderSettings {
  std::string username;
  std::string password;
  std::string host;
  unsigned port = 0;
};

// Set once at start-up, before the broker client starts; read on every send.
void setSettings(SenderSettings settings);

MaybeError Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body);

}  // namespace tarnvale::mail
