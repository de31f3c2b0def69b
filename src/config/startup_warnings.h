#pragma once
// What start-up warns about in a configuration that decodes: keys it does not
// know (a typo can turn a setting off) and passwords that would cross the
// network in clear text.
#include <string>
#include <vector>

#include "config/config.h"

namespace tarnvale::config {

// One line per finding, none for a file without either; `cfg` has its
// passwords resolved and its defaults applied. The lines never hold a
// password.
std::vector<std::string> StartupWarnings(const Config& cfg);

// "config: unknown keys ignored: mqtt.tsl, …" for a file with keys the
// decoder does not know, or "" (start-up and every reload say it alike).
std::string UnknownKeysWarning(const Config& cfg);

// Whether `host` names this machine: "localhost", an address in 127.0.0.0/8,
// ::1 (also IPv4-mapped), or a socket path.
bool IsLoopbackHost(const std::string& host);

}  // namespace tarnvale::config
