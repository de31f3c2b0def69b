#pragma once
// One SMTP exchange over implicit TLS, run by libcurl. Connection, greeting,
// EHLO, AUTH, MAIL FROM, RCPT TO, DATA and QUIT all happen inside run().
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "mail/curl_handle.h"
#include "mail/limits.h"
#include "mail/smtp_failure.h"

namespace tarnvale::mail {

class SmtpClient {
 public:
  // A client for smtps://<address>/localhost ("localhost" is the EHLO name).
  // The server's certificate is checked against the system's trusted roots
  // and the host name. Nothing goes on the network before run().
  // A stop request aborts the exchange, as the total limit (on `clock`) does.
  SmtpClient(std::string_view address, const SenderLimits& limits, std::stop_token stop, const Clock& clock);
  // libcurl keeps pointers into the client while it runs.
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // PLAIN (RFC 4616). libcurl authenticates only when the server advertises
  // AUTH, and then only with PLAIN.
  void usePlainAuth(std::string_view identity, std::string_view username, std::string_view password);
  // MAIL FROM and one RCPT TO per recipient, in order; the first refused
  // recipient ends the exchange.
  void setEnvelope(std::string_view from, const std::vector<std::string>& to);

  struct Outcome {
    CURLcode code = CURLE_OK;  // CURLE_OK: the server accepted the data
    FailedStep step = FailedStep::Exchange;
    std::string text;  // error text when code is not CURLE_OK
  };
  // Runs the exchange once; the connection is closed when it returns.
  Outcome run(std::string_view message);

 private:
  template <class T>
  void set(CURLoption option, T value);

  static std::size_t readMessage(char* buffer, std::size_t size, std::size_t count, void* self);
  static std::size_t readReply(char* buffer, std::size_t size, std::size_t count, void* self);
  static int checkDeadline(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CurlHandle curl_;
  CurlSlist recipients_;
  CURLcode setupError_ = CURLE_OK;  // first option libcurl refused
  std::array<char, CURL_ERROR_SIZE> errorBuffer_{};
  ExchangeProgress progress_;
  std::string_view message_;
  std::size_t sent_ = 0;
  std::chrono::milliseconds total_;
  Clock::time_point deadline_;
  std::stop_token stop_;
  const Clock& clock_;
};

}  // namespace tarnvale::mail
