#include "mqtt/tls.h"

#include <fmt/format.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarnvale::mqtt {
namespace {

// The first error the library reports during a handshake says why it
// failed; later ones repeat it in less words.
thread_local std::string tlsFailure;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void noteTlsLog(mosquitto* client, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || !tlsFailure.empty()) return;
  const std::string_view line(text);
  if (line.find("host name verification failed") != std::string_view::npos) {
    tlsFailure = "host name verification failed";
    return;
  }
  // The handshake's connection still exists while the library reports it.
  if (const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(client))) {
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      tlsFailure = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
      return;
    }
  }
  constexpr std::string_view kOpenSslPrefix = "OpenSSL Error[";
  if (line.starts_with(kOpenSslPrefix)) {
    const auto colon = line.find("]: ");
    tlsFailure = std::string(colon == std::string_view::npos ? line : line.substr(colon + 3));
    return;
  }
  tlsFailure = std::string(line);
}

namespace {

// An encrypted key would make OpenSSL ask on the terminal: it fails instead.
int noKeyPassword(char*, int, int, void*) { return 0; }

MaybeError readable(const std::string& path, std::string_view key) {
  if (path.empty() || ::access(path.c_str(), R_OK) == 0) return std::nullopt;
  return Error(fmt::format("mqtt.tls.{} {}: {}", key, path, std::generic_category().message(errno)));
}

}  // namespace

MaybeError applyTls(mosquitto* client, const TlsSettings& tls) {
  if (!tls.enabled) return std::nullopt;
  if (auto err = readable(tls.caFile, "caFile")) return err;
  if (auto err = readable(tls.certFile, "certFile")) return err;
  if (auto err = readable(tls.keyFile, "keyFile")) return err;
  const auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const char* caPath = tls.caFile.empty() ? kSystemCaPath : nullptr;
  int rc =
      mosquitto_tls_set(client, orNull(tls.caFile), caPath, orNull(tls.certFile), orNull(tls.keyFile), &noKeyPassword);
  if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("broker TLS settings: {}", mosquitto_strerror(rc)));
  // Verify the peer (SSL_VERIFY_PEER = 1) with the library's default TLS
  // versions and ciphers; host-name checking is on unless insecure is set,
  // which this client never does.
  rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Error(fmt::format("broker TLS options: {}", mosquitto_strerror(rc)));
  return std::nullopt;
}

std::string takeTlsFailure() { return std::exchange(tlsFailure, {}); }

}  // namespace tarnvale::mqtt
