#pragma once
// The service's configuration file as the tools read it: decoded with the
// service's own rules and defaults, without touching the process-wide record.
#include <string>

#include "common/error.h"
#include "config/config.h"

namespace tarnvale::tools {

// Reads and decodes `path`, and the database's password file or credential
// (never the broker's or the mail relay's). Errors name the file and the
// reason, never the file's text (it holds passwords).
Result<config::Config> readConfigFile(const std::string& path);

}  // namespace tarnvale::tools
