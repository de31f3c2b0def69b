#include "mail/sender.h"

#include <fmt/format.h>

#include <utility>

#include "logging/logger.h"
#include "mail/message.h"
#include "mail/smtp_client.h"

namespace tarnvale::mail {
namespace {
std::string_view hostOf(std::string_view address) {
  const auto colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

// The client for one send. libcurl opens the TCP and TLS connection inside
// the same perform that runs the rest of the exchange, so dialing only
// prepares the client; a failure to connect shows in the client's outcome.
SmtpClient dial(std::string_view address, const SenderLimits& limits, std::stop_token stop, const Clock& clock) {
  return SmtpClient(address, limits, std::move(stop), clock);
}
}  // namespace

SmtpSender::SmtpSender(SenderSettings settings, const Clock& clock) : settings_(std::move(settings)), clock_(&clock) {
  initCurlOnce();
}

MaybeError SmtpSender::Send(const std::vector<std::string>& recipients, std::string_view subject, std::string_view body,
                            std::stop_token stop) const {
  const SenderSettings& s = settings_;
  const std::string message = buildMessage(s.username, recipients, subject, body);
  const PlainAuth auth{"", s.username, s.password, s.host};
  const std::string address = fmt::format("{}:{}", s.host, s.port);
  return sendMailUsingTLS(address, auth, s.username, recipients, message, s.limits, std::move(stop), *clock_);
}

MaybeError sendMailUsingTLS(std::string_view address, const PlainAuth& auth, std::string_view from,
                            const std::vector<std::string>& to, std::string_view message, const SenderLimits& limits,
                            std::stop_token stop, const Clock& clock) {
  // The credentials belong to one host: never offer them to another.
  if (hostOf(address) != auth.host) {
    Error err("wrong host name");
    TV_ERROR("Error during AUTH{}", err.text());
    return err;
  }
  SmtpClient client = dial(address, limits, std::move(stop), clock);
  client.usePlainAuth(auth.identity, auth.username, auth.password);
  client.setEnvelope(from, to);
  const SmtpClient::Outcome outcome = client.run(message);
  if (outcome.code == CURLE_OK) return std::nullopt;

  Error err(outcome.text);
  switch (outcome.step) {
    case FailedStep::Connect:
      TV_ERROR("Dialing Error:{}", err.text());
      TV_ERROR("Create smpt client error:{}", err.text());
      break;
    case FailedStep::Greeting: TV_ERROR("Create smpt client error:{}", err.text()); break;
    case FailedStep::Auth: TV_ERROR("Error during AUTH{}", err.text()); break;
    case FailedStep::Exchange: break;  // returned to the caller, who logs it
  }
  return err;
}

}  // namespace tarnvale::mail
