#pragma once
// What a stop left undone, counted by the service and named in one warning
// before the exit line.
#include <cstddef>
#include <optional>
#include <string>

namespace tarnvale::app {

struct StopReport {
  // Received (and so acknowledged to the broker) and dropped unhandled.
  std::size_t messagesNotHandled = 0;
  // Lane workers still inside a handler after the stop's limit: the process
  // leaves without them.
  std::size_t workersAbandoned = 0;
  // Replies and commands the broker had not confirmed when the client left.
  std::size_t publicationsUnconfirmed = 0;
  // Alert mails the stop's bound cut off, or refused once it had passed.
  std::size_t mailsNotSent = 0;
};

// "stop: lost: ..." naming every count when anything was lost; nothing when
// the stop left nothing undone.
std::optional<std::string> lossWarning(const StopReport& report);

}  // namespace tarnvale::app
