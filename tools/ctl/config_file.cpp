#include "ctl/config_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/builtin.h"
#include "config/secrets.h"

namespace tarnvale::tools {

Result<config::Config> readConfigFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return {{}, Error(fmt::format("cannot read {}: {}", path, std::generic_category().message(errno)))};
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {{}, Error(fmt::format("cannot read {}: is a directory", path))};
  }
  std::ostringstream text;
  text << file.rdbuf();
  config::Config cfg;
  if (auto err = config::Decode(std::move(text).str(), cfg)) {
    return {{}, Error(fmt::format("invalid configuration file {}: {}", path, err->text()))};
  }
  // Only the database's password, from the same file or credential as the
  // service's: the tools never reach the broker or the mail relay, so whoever
  // runs them needs no access to those passwords.
  if (auto err = config::ResolvePassword("db", cfg.Db.Password, cfg.Db.PasswordFile, config::CredentialsDirectory())) {
    return {{}, std::move(err)};
  }
  config::ApplyDefaults(cfg);
  return {std::move(cfg), std::nullopt};
}

}  // namespace tarnvale::tools
