#pragma once
// Which step of an SMTP exchange failed. libcurl runs connection, greeting,
// EHLO, AUTH, the envelope and the data in one perform and returns a single
// CURLcode, so the step is worked out from that code and from how far the
// exchange got.
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tarnvale::mail {

enum class FailedStep {
  Connect,   // TCP connection or TLS handshake
  Greeting,  // no greeting, or one that is not 2xx
  Auth,      // authentication refused or impossible
  Exchange,  // EHLO/HELO, MAIL FROM, RCPT TO, DATA or the data's reply
};

// How far an exchange got before it ended.
struct ExchangeProgress {
  bool tlsEstablished = false;  // the TLS handshake completed
  int replies = 0;              // complete server replies received
  int firstReplyCode = 0;       // code of the first reply (the greeting), 0 if none
};

FailedStep failedStep(CURLcode code, const ExchangeProgress& progress);

// libcurl's text for the code, followed by the detail from its error buffer
// when that adds anything: "Timeout was reached: Connection timed out after
// 1001 milliseconds".
std::string curlErrorText(CURLcode code, std::string_view detail);

// Reads one server reply line ("250-...", "250 ...", "250") as libcurl hands
// it to the header callback and updates the progress.
void noteReplyLine(std::string_view line, ExchangeProgress& progress);

}  // namespace tarnvale::mail
