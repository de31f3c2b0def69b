#pragma once
// tarnvalectl's command line: what it asks for, and running it against the
// device registry.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "ctl/config_history.h"
#include "ctl/device_registry.h"
#include "ctl/document_files.h"
#include "ctl/history_commands.h"
#include "ctl/rollout_commands.h"

namespace tarnvale::tools {

inline constexpr const char* kCtlUsage =
    "usage: tarnvalectl [--config PATH] device add ID --apply-from cloud|local [--area A] [--role device|agg]\n"
    "                   [--doc NAME=PATH]...\n"
    "       tarnvalectl [--config PATH] device set ID --doc NAME=PATH [--doc NAME=PATH]...\n"
    "       tarnvalectl [--config PATH] device list [--area AREA] [--json]\n"
    "       tarnvalectl [--config PATH] device show ID\n"
    "       tarnvalectl [--config PATH] device rm ID\n"
    "       tarnvalectl [--config PATH] device history ID [--doc NAME] [--since TIME] [--until TIME] [--json]\n"
    "       tarnvalectl [--config PATH] device show ID --at TIME [--json]\n"
    "       tarnvalectl [--config PATH] device diff ID NAME [--from TIME] [--to TIME] [--json]\n"
    "       tarnvalectl [--config PATH] schema install\n"
    "       tarnvalectl [--config PATH] rollout start NAME --doc DOC=PATH --devices FILE|--area AREA --batch-size N\n"
    "                   [--max-failures P] [--restore-failed] [--wait]\n"
    "       tarnvalectl [--config PATH] rollout status NAME [--json]\n"
    "       tarnvalectl [--config PATH] rollout list [--json]\n"
    "       tarnvalectl [--config PATH] rollout pause|resume|abort NAME\n"
    "--doc NAME=PATH: NAME is kel, kelmdm, kelnet, keldev, fib, nat or firewall; the file's text is stored with its\n"
    "digest. TIME is local time: YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS]. For history and diff, NAME is a document\n"
    "name such as fib.json. device list --area AREA lists that area's devices; --json prints them as a JSON list\n"
    "(dev_id, apply_from, area, role, last_boot).\n"
    "rollout: DOC is fib, nat or firewall; --devices FILE lists device ids one per line (blank lines and lines\n"
    "starting with # skipped), --area AREA takes every device of the area in dev_id order. Every device needs\n"
    "s_role device or aggserv and may not be in a running or paused rollout of the same document. Batches of N\n"
    "devices in that order; a batch in which more than P % (0-100, default 0) failed stops the rollout, and\n"
    "--restore-failed puts back the failed devices' previous document, at a stop or an abort. --wait shows the\n"
    "progress, says so once when no service has taken the rollout up within 15 s, and exits 0 when the rollout\n"
    "is done, 3 when it stopped or was aborted.\n"
    "The database account is read from the service's configuration file (default /etc/tarnvale.json).\n";

// device list: which devices, and how.
struct ListOptions {
  std::optional<std::string> area;  // --area: that area's devices only
  bool json = false;
};

struct CtlCommand {
  enum class Verb { Add, Set, List, Show, Remove, SchemaInstall, Help, History, Diff, Rollout };
  Verb verb = Verb::Help;
  std::string configPath = "/etc/tarnvale.json";
  NewDevice device;                // add: all fields; set, show, rm, history, diff: devId
  std::vector<DocumentFile> docs;  // add (optional), set (at least one)
  HistoryOptions history;          // history, show --at, diff
  RolloutOptions rollout;          // rollout
  ListOptions list;                // list
};

// Parses the arguments after the program name. Errors say what is wrong.
Result<CtlCommand> parseCtlCommand(const std::vector<std::string>& args);

// Whether the command stores documents (device set, device add --doc).
bool writesDocuments(const CtlCommand& command);

// Runs a parsed command on `registry`, writing the answer to `out`. Returns
// the error of a failed operation.
MaybeError runCtlCommand(const CtlCommand& command, DeviceRegistry& registry, std::ostream& out);
// The same, with the configuration history for the commands that read it.
MaybeError runCtlCommand(const CtlCommand& command, DeviceRegistry& registry, ConfigHistory& history,
                         std::ostream& out);

}  // namespace tarnvale::tools
