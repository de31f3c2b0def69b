#include "db/tls.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "db/options.h"

namespace tarnvale::db {
namespace {

// Where the system keeps its trusted authorities (hashed names).
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

MaybeError readable(const std::string& path, std::string_view key) {
  if (path.empty() || ::access(path.c_str(), R_OK) == 0) return std::nullopt;
  return Error(fmt::format("db.tls.{} {}: {}", key, path, std::generic_category().message(errno)));
}

}  // namespace

MaybeError applyTls(MYSQL* handle, const TlsSettings& tls) {
  if (!tls.enabled) return std::nullopt;
  if (auto err = readable(tls.caFile, "caFile")) return err;
  if (auto err = readable(tls.certFile, "certFile")) return err;
  if (auto err = readable(tls.keyFile, "keyFile")) return err;
  const my_bool on = 1;
  // TLS or no connection: a server without TLS is not silently used in the
  // clear. Then the chain against the trusted authorities, and the host name
  // against the certificate's names.
  if (auto err = setOptions(handle, {{MYSQL_OPT_SSL_ENFORCE, &on, "MYSQL_OPT_SSL_ENFORCE"},
                                     {MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on, "MYSQL_OPT_SSL_VERIFY_SERVER_CERT"}})) {
    return err;
  }
  if (tls.caFile.empty()) {
    if (auto err = setOptions(handle, {{MYSQL_OPT_SSL_CAPATH, kSystemCaPath, "MYSQL_OPT_SSL_CAPATH"}})) return err;
  } else {
    if (auto err = setOptions(handle, {{MYSQL_OPT_SSL_CA, tls.caFile.c_str(), "MYSQL_OPT_SSL_CA"}})) return err;
  }
  if (!tls.certFile.empty()) {
    return setOptions(handle, {{MYSQL_OPT_SSL_CERT, tls.certFile.c_str(), "MYSQL_OPT_SSL_CERT"},
                               {MYSQL_OPT_SSL_KEY, tls.keyFile.c_str(), "MYSQL_OPT_SSL_KEY"}});
  }
  return std::nullopt;
}

}  // namespace tarnvale::db
