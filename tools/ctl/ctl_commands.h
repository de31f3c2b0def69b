#pragma once
// tarnvalectl's command line: what it asks for, and running it against the
// device registry.
#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.h"
#include "ctl/device_registry.h"
#include "ctl/document_files.h"

namespace tarnvale::tools {

inline constexpr const char* kCtlUsage =
    "usage: tarnvalectl [--config PATH] device add ID --apply-from cloud|local [--area A] [--role device|agg]\n"
    "                   [--doc NAME=PATH]...\n"
    "       tarnvalectl [--config PATH] device set ID --doc NAME=PATH [--doc NAME=PATH]...\n"
    "       tarnvalectl [--config PATH] device list\n"
    "       tarnvalectl [--config PATH] device show ID\n"
    "       tarnvalectl [--config PATH] device rm ID\n"
    "       tarnvalectl [--config PATH] schema install\n"
    "NAME: kel, kelmdm, kelnet, keldev, fib, nat or firewall; the file's text is stored with its digest.\n"
    "The database account is read from the service's configuration file (default /etc/tarnvale.json).\n";

struct CtlCommand {
  enum class Verb { Add, Set, List, Show, Remove, SchemaInstall, Help };
  Verb verb = Verb::Help;
  std::string configPath = "/etc/tarnvale.json";
  NewDevice device;                // add: all fields; set, show, rm: devId
  std::vector<DocumentFile> docs;  // add (optional), set (at least one)
};

// Parses the arguments after the program name. Errors say what is wrong.
Result<CtlCommand> parseCtlCommand(const std::vector<std::string>& args);

// Runs a parsed command on `registry`, writing the answer to `out`. Returns
// the error of a failed operation.
MaybeError runCtlCommand(const CtlCommand& command, DeviceRegistry& registry, std::ostream& out);

}  // namespace tarnvale::tools
