#include "mail/smtp_failure.h"

namespace tarnvale::mail {
namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

FailedStep failedStep(CURLcode code, const ExchangeProgress& progress) {
  // Name resolution, TCP, certificate checks and time-outs before the
  // handshake finished all leave the TLS link unmade.
  if (!progress.tlsEstablished) return FailedStep::Connect;
  if (code == CURLE_LOGIN_DENIED) return FailedStep::Auth;
  if (progress.replies == 0) return FailedStep::Greeting;
  // libcurl stops at a greeting that is not 2xx, before sending anything.
  if (progress.replies == 1 && progress.firstReplyCode / 100 != 2) return FailedStep::Greeting;
  return FailedStep::Exchange;
}

std::string curlErrorText(CURLcode code, std::string_view detail) {
  std::string text = curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.remove_suffix(1);
  if (!detail.empty() && detail != text) text.append(": ").append(detail);
  return text;
}

void noteReplyLine(std::string_view line, ExchangeProgress& progress) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) return;
  // "ddd-" continues a multi-line reply; "ddd ", "ddd" or "ddd\r\n" ends one.
  if (line.size() > 3 && line[3] == '-') return;
  if (progress.replies == 0) progress.firstReplyCode = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  ++progress.replies;
}

}  // namespace tarnvale::mail
