#pragma once
// SMTP sender: one plain-text mail over implicit TLS per call.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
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

// Where alert mails go. Tests of what is mailed when hand in a recorder.
class Sender {
 public:
  virtual ~Sender() = default;
  // Sends one mail to `recipients`; several calls may run at once on
  // different threads. A stop request aborts the send under way.
  virtual MaybeError Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body,
                          std::stop_token stop = {}) const = 0;
  // Who every alert mail goes to, in order.
  virtual const std::vector<std::string>& recipients() const = 0;
};

// Sends mail through one relay with one account.
class SmtpSender final : public Sender {
 public:
  // The exchange's time limits run on `clock`.
  SmtpSender(SenderSettings settings, const Clock& clock);

  // Each call opens its own connection and closes it before returning.
  MaybeError Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body,
                  std::stop_token stop = {}) const override;

  const std::vector<std::string>& recipients() const override { return settings_.recipients; }

 private:
  SenderSettings settings_;
  const Clock* clock_;  // a pointer: senders are assigned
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
                            const std::vector<std::string>& to, std::string_view message, const SenderLimits& limits,
                            std::stop_token stop, const Clock& clock);

}  // namespace tarnvale::mail
