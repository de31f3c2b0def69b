/*
 * Turns CONNACK codes and libmosquitto errors into log texts, and thins out repeated connection
 * failures by comparing such texts.
 */
#include "mqtt/client_error.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "mqtt/tls.h"

namespace tarnvale::mqtt {

std::string connackReason(int code) {
  switch (code) {
    case 1: return "unacceptable protocol version";
    case 2: return "client identifier rejected";
    case 3: return "broker unavailable";
    case 4: return "bad user name or password";
    case 5: return "not authorised";
    default: return fmt::format("refused by the broker (code {})", code);
  }
}

// The errno comes as an argument because calls made in between, such as the TLS lookup below, may
// overwrite the global one.
std::string libraryErrorReason(int libraryCode, int savedErrno) {
  // A failed handshake: the library's own reason, not just "TLS error".
  if (std::string tls = takeTlsFailure();
      !tls.empty() && (libraryCode == MOSQ_ERR_TLS || libraryCode == MOSQ_ERR_ERRNO)) {
    return tls;
  }
  if (libraryCode == MOSQ_ERR_ERRNO) {
    switch (savedErrno) {
      case ECONNREFUSED: return "connection refused";
      case ETIMEDOUT: return "time-out";
      case ECONNRESET: return "connection reset by the broker";
      case EHOSTUNREACH: return "host unreachable";
      case ENETUNREACH: return "network unreachable";
      // The return type is std::string, so the text is copied before the local buffer goes.
      default: {
        char buffer[256];
        // GNU strerror_r: thread-safe, returns the text (maybe not in buffer).
        return ::strerror_r(savedErrno, buffer, sizeof buffer);
      }
    }
  }
  switch (libraryCode) {
    case MOSQ_ERR_CONN_LOST: return "connection closed by the broker";
    case MOSQ_ERR_KEEPALIVE: return "no answer to keep-alive pings";
    case MOSQ_ERR_EAI: return "cannot resolve the broker's host name";
    case MOSQ_ERR_PROTOCOL: return "protocol error";
    default: return mosquitto_strerror(libraryCode);
  }
}

// A change of reason does not restart the count: with a new reason at failure 60, lines appear at
// 1, 60 and 100, not at 160.
bool ConnectFailureReporter::shouldReport(const std::string& reason) {
  ++failuresInARow_;
  const bool changed = reason != lastReason_;
  lastReason_ = reason;
  return changed || failuresInARow_ % 100 == 0;
}

// Clearing the text also makes the next failure count as changed, even when its reason is the one
// seen before the connection.
void ConnectFailureReporter::reset() {
  lastReason_.clear();
  failuresInARow_ = 0;
}

}  // namespace tarnvale::mqtt
