#include "app/stop_report.h"

#include <fmt/format.h>

#include <string_view>

namespace tarnvale::app {
namespace {

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::optional<std::string> lossWarning(const StopReport& r) {
  if (r.messagesNotHandled == 0 && r.workersAbandoned == 0 && r.publicationsUnconfirmed == 0 && r.mailsNotSent == 0) {
    return std::nullopt;
  }
  // Every count, zeros too: one line an operator reads or greps the same way each time.
  return fmt::format("stop: lost: {} not handled, {} inside a handler, {} not confirmed by the broker, {} not sent",
                     counted(r.messagesNotHandled, "received message", "received messages"),
                     counted(r.workersAbandoned, "lane worker left", "lane workers left"),
                     counted(r.publicationsUnconfirmed, "publication", "publications"),
                     counted(r.mailsNotSent, "alert mail", "alert mails"));
}

}  // namespace tarnvale::app
