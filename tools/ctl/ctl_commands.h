#pragma once
// tarnvalectl's command line: what it asks for, and running it against the
// device registry.
#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.h"
#include "ctl/device_registry.h"

namespace tarnvale::tools {

inline constexpr const char* kCtlUsage =
    "usage: tarnvalectl [--config PATH] device add ID --apply-from cloud|local [--area A] [--role device|agg]\n"
    "       tarnvalectl [--config PATH] device list\n"
    "       tarnvalectl [--config PATH] device show ID\n"
    "       tarnvalectl [--config PATH] device rm ID\n"
    "The database account is read from the service's configuration file (default /etc/tarnvale.json).\n";

struct CtlCommand {
  enum class Verb { Add, List, Show, Remove, Help };
  Verb verb = Verb::Help;
  std::string configPath = "/etc/tarnvale.json";
  NewDevice device;  // add: all fields; show, rm: devId
};

// Parses the arguments after the program name. Errors say what is wrong.
Result<CtlCommand> parseCtlCommand(const std::vector<std::string>& args);

// Runs a parsed command on `registry`, writing the answer to `out`. Returns
// the error of a failed operation.
MaybeError runCtlCommand(const CtlCommand& command, DeviceRegistry& registry, std::ostream& out);

}  // namespace tarnvale::tools
