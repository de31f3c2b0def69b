#pragma once
// SMTP sender: one plain-text mail over implicit TLS per call.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mail/limits.h"

namespace tarnvale::mail {

struct SenderSettings {
  std::string username;  // PLAIN user, envelope sender and "From:" value
  std::string password;
  std::string host;  // TCP and TLS destination, name the certificate must match
  unsigned port = 0;
  SenderLimits limits{};
  // Who every alert mail goes to, in order.
  std::vector<std::string> recipients;
};

// Sends mail through one relay with one account.
class Sender {
 public:
  Sender() = default;
  explicit Sender(SenderSettings settings);

  // Sends one mail to `recipients`. Each call opens its own connection and
  // closes it before returning; several calls may run at once on different
  // threads. A stop request aborts the exchange under way.
  MaybeError Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body,
                  std::stop_token stop = {}) const;

  const std::vector<std::string>& recipients() const { return settings_.recipients; }

 private:
  SenderSettings settings_;
};

// PLAIN credentials, bound to the host they may be sent to.
struct PlainAuth {
  std::string identity;  // authorisation identity, empty
  std::string username;
  std::string password;
  std::string host;
};

// The SMTP exchange of Send: connects to `address` ("host:port"), says EHLO,
// authenticates when the server offers AUTH, then MAIL FROM, RCPT TO for each
// of `to`, DATA with `message`, QUIT. Logs a failure to connect, a bad
// greeting and a refused authentication; every failure is returned.
MaybeError sendMailUsingTLS(std::string_view address, const PlainAuth& auth, std::string_view from,
                            const std::vector<std::string>& to, std::string_view message,
                            const SenderLimits& limits = {}, std::stop_token stop = {});

}  // namespace tarnvale::mail
