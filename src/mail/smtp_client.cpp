#include "mail/smtp_client.h"

#include <utility>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tarnvale::mail {
namespace {
// Nothing of a mail send is expected on the body stream; whatever comes must
// not reach stdout (libcurl's default sink).
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

long wholeSecondsUp(std::chrono::milliseconds ms) {
  const auto seconds = (ms.count() + 999) / 1000;
  return static_cast<long>(std::max<decltype(seconds)>(seconds, 1));
}
}  // namespace

template <class T>
void SmtpClient::set(CURLoption option, T value) {
  if (setupError_ != CURLE_OK || !curl_) return;
  setupError_ = curl_easy_setopt(curl_.get(), option, value);
}

SmtpClient::SmtpClient(std::string_view address, const SenderLimits& limits, std::stop_token stop, const Clock& clock)
    : total_(limits.total), stop_(std::move(stop)), clock_(clock) {
  setupError_ = initCurlOnce();
  if (setupError_ != CURLE_OK) return;
  curl_.reset(curl_easy_init());
  if (!curl_) {
    setupError_ = CURLE_FAILED_INIT;
    return;
  }
  const std::string url = "smtps://" + std::string(address) + "/localhost";
  set(CURLOPT_URL, url.c_str());
  // TLS from the first byte, and credentials never leave over anything else.
  set(CURLOPT_PROTOCOLS_STR, "smtps");
  set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // A direct connection to the relay, whatever proxy variables the
  // environment holds.
  set(CURLOPT_PROXY, "");
  // Signals would disturb the other threads; one connection per send.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  // The verbose trace would show the AUTH exchange.
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  set(CURLOPT_SERVER_RESPONSE_TIMEOUT, wholeSecondsUp(limits.reply));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  set(CURLOPT_WRITEFUNCTION, &discard);
}

void SmtpClient::usePlainAuth(std::string_view identity, std::string_view username, std::string_view password) {
  if (!identity.empty()) set(CURLOPT_SASL_AUTHZID, std::string(identity).c_str());
  set(CURLOPT_USERNAME, std::string(username).c_str());
  set(CURLOPT_PASSWORD, std::string(password).c_str());
  set(CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  // "AUTH PLAIN <response>" in one command rather than waiting for a 334.
  set(CURLOPT_SASL_IR, 1L);
}

void SmtpClient::setEnvelope(std::string_view from, const std::vector<std::string>& to) {
  set(CURLOPT_MAIL_FROM, std::string(from).c_str());
  for (const auto& rcpt : to) {
    curl_slist* head = curl_slist_append(recipients_.get(), rcpt.c_str());
    if (head == nullptr) {
      if (setupError_ == CURLE_OK) setupError_ = CURLE_OUT_OF_MEMORY;
      return;
    }
    // The first append makes the list; later ones return the same head.
    if (!recipients_) recipients_.reset(head);
  }
  set(CURLOPT_MAIL_RCPT, recipients_.get());
}

std::size_t SmtpClient::readMessage(char* buffer, std::size_t size, std::size_t count, void* self) {
  auto* client = static_cast<SmtpClient*>(self);
  const std::size_t n = std::min(size * count, client->message_.size() - client->sent_);
  std::memcpy(buffer, client->message_.data() + client->sent_, n);
  client->sent_ += n;
  return n;
}

int SmtpClient::checkDeadline(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* client = static_cast<SmtpClient*>(self);
  const bool stop = client->stop_.stop_requested() || client->clock_.now() >= client->deadline_;
  return stop ? 1 : 0;
}

std::size_t SmtpClient::readReply(char* buffer, std::size_t size, std::size_t count, void* self) {
  noteReplyLine(std::string_view(buffer, size * count), static_cast<SmtpClient*>(self)->progress_);
  return size * count;
}

SmtpClient::Outcome SmtpClient::run(std::string_view message) {
  message_ = message;
  sent_ = 0;
  progress_ = {};
  errorBuffer_[0] = '\0';
  set(CURLOPT_ERRORBUFFER, errorBuffer_.data());
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_READFUNCTION, &readMessage);
  set(CURLOPT_READDATA, this);
  // libcurl hands every server reply line to the header callback.
  set(CURLOPT_HEADERFUNCTION, &readReply);
  set(CURLOPT_HEADERDATA, this);
  // libcurl waits for the reply to QUIT with only the reply limit, after its
  // own total limit has stopped counting; this holds the whole exchange to
  // the total limit.
  deadline_ = clock_.now() + total_;
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &checkDeadline);
  set(CURLOPT_XFERINFODATA, this);
  if (setupError_ != CURLE_OK) {
    return {setupError_, FailedStep::Connect, curlErrorText(setupError_, errorBuffer_.data())};
  }

  CURLcode code = curl_easy_perform(curl_.get());
  if (code == CURLE_OK) return {};
  std::string detail = errorBuffer_.data();
  if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) {
    detail = "Exchange abandoned: the service is stopping";
  } else if (code == CURLE_ABORTED_BY_CALLBACK) {
    // Otherwise only the deadline check aborts: report it as the time-out it is.
    code = CURLE_OPERATION_TIMEDOUT;
    detail = fmt::format("Exchange not finished after {} milliseconds", total_.count());
  }
  curl_off_t tlsDone = 0;
  if (curl_easy_getinfo(curl_.get(), CURLINFO_APPCONNECT_TIME_T, &tlsDone) == CURLE_OK && tlsDone > 0) {
    progress_.tlsEstablished = true;
  }
  if (progress_.replies > 0) progress_.tlsEstablished = true;
  return {code, failedStep(code, progress_), curlErrorText(code, detail)};
}

}  // namespace tarnvale::mail
