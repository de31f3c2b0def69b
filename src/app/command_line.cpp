#include "app/command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "config/builtin.h"
#include "config/config.h"
#include "config/secrets.h"

namespace tarnvale::app {
namespace {

constexpr std::string_view kUsage =
    "usage: tarnvale                          run the service (configuration in {0})\n"
    "       tarnvale --check-config [FILE]    check a configuration file (default {0})\n"
    "       tarnvale --version                print the version\n"
    "       tarnvale --help                   print this text\n";

void usage(std::FILE* to) { fmt::print(to, kUsage, config::kConfigPath); }

int usageError(std::string_view problem) {
  fmt::print(stderr, "tarnvale: {}\n", problem);
  usage(stderr);
  return 2;
}

// Decodes the file and reads the password files as start-up would; the
// error names the position of a fault or the file, never a file's text. A
// key the service does not know fails the check: start-up would ignore it,
// and a misspelt "tls" means no TLS.
int checkConfig(const std::string& path) {
  auto loaded = config::Load(path);
  if (!loaded.error) loaded.error = config::ResolveSecrets(loaded.value, config::CredentialsDirectory());
  if (loaded.error) {
    fmt::print(stderr, "{}\n", loaded.error->text());
    return 1;
  }
  if (!loaded.value.UnknownKeys.empty()) {
    std::string keys;
    for (const auto& key : loaded.value.UnknownKeys) keys += (keys.empty() ? "" : ", ") + key;
    fmt::print(stderr, "config: unknown keys: {}\n", keys);
    return 1;
  }
  fmt::print("ok\n");
  return 0;
}

}  // namespace

int runCommandLine(std::span<const char* const> args) {
  const std::string_view option = args.front();
  const auto rest = args.subspan(1);
  if (option == "--version" && rest.empty()) {
    fmt::print("tarnvale {}\n", config::kVersion);
    return 0;
  }
  if (option == "--help" && rest.empty()) {
    usage(stdout);
    return 0;
  }
  if (option == "--check-config" && rest.size() <= 1) {
    return checkConfig(rest.empty() ? std::string(config::kConfigPath) : std::string(rest.front()));
  }
  if (option == "--version" || option == "--help" || option == "--check-config") {
    return usageError(fmt::format("too many arguments for {}", option));
  }
  return usageError(fmt::format("unknown argument {:?}", option));
}

}  // namespace tarnvale::app
