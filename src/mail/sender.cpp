#include "mail/sender.h"

#include <utility>

namespace tarnvale::mail {
namespace {
SenderSettings& settings() {
  static SenderSettings instance;
  return instance;
}
}  // namespace

void setSettings(SenderSettings s) { settings() = std::move(s); }

MaybeError Send(const std::vector<std::string>&, std::string_view, std::string_view) {
  return Error("mail sender not built yet");
}

}  // namespace tarnvale::mail
