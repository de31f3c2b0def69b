/*
 * Fills in the passwords that the configuration record does not carry itself. ResolveSecrets goes
 * through the three sections, and ResolvePassword picks one source for each and stores the result
 * in the record, so later readers need not know where a password came from. A section without a
 * source keeps its empty password, which is no error.
 */
#include "config/secrets.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarnvale::config {
namespace {

std::string errnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {{}, Error(fmt::format("cannot read {}: {}", path, errnoText(errno)))};
  struct stat st {};
  // A directory can open without an error on Linux, so it is told apart here.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {{}, Error(fmt::format("cannot read {}: is a directory", path))};
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return {{}, Error(fmt::format("cannot read {}: read error", path))};
  std::string text = std::move(contents).str();
  // Editors and `echo` end the file with a newline that is not part of the
  // password; only one is taken off, so a password may end in white space.
  if (text.ends_with("\r\n")) {
    // "pw\r\n" becomes "pw", and "pw\n\n" keeps one newline.
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return {std::move(text), std::nullopt};
}

MaybeError ResolvePassword(const std::string& section, std::string& password, const std::string& passwordFile,
                           const std::optional<std::string>& credentialsDirectory) {
  if (!password.empty() && !passwordFile.empty()) {
    return Error(fmt::format("config: {}: give password or passwordFile, not both", section));
  }
  if (!password.empty()) return std::nullopt;
  std::string path = passwordFile;
  if (path.empty()) {
    if (!credentialsDirectory) return std::nullopt;
    // For "db" and the directory /run/creds this gives /run/creds/db-password. Only this path may
    // be absent; a missing passwordFile is an error.
    path = fmt::format("{}/{}-password", *credentialsDirectory, section);
    struct stat st {};
    // A credential the unit does not load is no error: the password stays empty.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  }
  // Any other stat failure, such as a denied permission, also ends up here and is reported by the
  // read.
  auto secret = ReadSecretFile(path);
  if (secret.error) return Error(fmt::format("config: {} password: {}", section, secret.error->text()));
  password = std::move(secret.value);
  return std::nullopt;
}

MaybeError ResolveSecrets(Config& cfg, const std::optional<std::string>& credentialsDirectory) {
  // The first failure ends the run, leaving later sections unresolved.
  if (auto err = ResolvePassword("mqtt", cfg.Mqtt.Password, cfg.Mqtt.PasswordFile, credentialsDirectory)) return err;
  if (auto err = ResolvePassword("db", cfg.Db.Password, cfg.Db.PasswordFile, credentialsDirectory)) return err;
  return ResolvePassword("mail", cfg.Mail.Password, cfg.Mail.PasswordFile, credentialsDirectory);
}

std::optional<std::string> CredentialsDirectory() {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe): start-up, one thread
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

}  // namespace tarnvale::config
