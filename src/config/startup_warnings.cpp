/*
 * Collects the start-up warnings as texts, leaving the logging to the caller: keys that were
 * ignored, and passwords that would cross a network without TLS. IsLoopbackHost decides whether a
 * host stays on this machine; it compares text and does no name lookup.
 */
#include "config/startup_warnings.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <string_view>
#include <utility>

#include "common/equal_fold.h"
#include "config/builtin.h"

namespace tarnvale::config {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The mail relay is always reached over TLS; the broker and the database only
// when their section has a "tls" object.
void warnClearPassword(std::vector<std::string>& out, std::string_view section, const std::string& password,
                       const TlsConfig& tls, const std::string& host) {
  // One of these is enough to stay silent: no password, TLS on, or a local host.
  if (password.empty() || tls.Enabled || IsLoopbackHost(host)) return;
  out.push_back(
      fmt::format("config: {}.password goes to {} without TLS; add a \"tls\" object to {}", section, host, section));
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  // A leading slash means a Unix socket path, and an empty host stands for the built-in local
  // address.
  if (host.empty() || host.front() == '/') return true;
  if (equalFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string UnknownKeysWarning(const Config& cfg) {
  if (cfg.UnknownKeys.empty()) return {};
  return fmt::format("config: unknown keys ignored: {}", joined(cfg.UnknownKeys));
}

std::vector<std::string> StartupWarnings(const Config& cfg) {
  std::vector<std::string> out;
  if (auto unknown = UnknownKeysWarning(cfg); !unknown.empty()) out.push_back(std::move(unknown));
  warnClearPassword(out, "mqtt", cfg.Mqtt.Password, cfg.Mqtt.Tls, cfg.Mqtt.Host);
  // ApplyDefaults leaves Db.Host empty, so the built-in host is put in here.
  warnClearPassword(out, "db", cfg.Db.Password, cfg.Db.Tls, cfg.Db.Host.empty() ? std::string(kDbHost) : cfg.Db.Host);
  return out;
}

}  // namespace tarnvale::config
