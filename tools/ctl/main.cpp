// tarnvalectl: registers, lists, shows and removes devices in the service's
// database, reads their configuration history and records and steers
// rollouts, with the database account
// of the service's configuration file.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "ctl/config_file.h"
#include "ctl/ctl_commands.h"
#include "ctl/history_notice.h"
#include "db/database.h"
#include "db/diagnostics.h"
#include "db/pool.h"
#include "rollout/rollout_store.h"
#include "store/history_record.h"

int main(int argc, char** argv) {
  using namespace tarnvale;
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto command = tools::parseCtlCommand(args);
  if (command.error) {
    std::cerr << "tarnvalectl: " << command.error->text() << "\n" << tools::kCtlUsage;
    return 2;
  }
  if (command.value.verb == tools::CtlCommand::Verb::Help) {
    std::cout << tools::kCtlUsage;
    return args.empty() ? 2 : 0;
  }
  auto cfg = tools::readConfigFile(command.value.configPath);
  if (cfg.error) {
    std::cerr << "tarnvalectl: " << cfg.error->text() << "\n";
    return 1;
  }
  db::Settings settings = app::databaseSettings(cfg.value);
  // Standard output carries the answer; the database layer's own lines go
  // to standard error beside the tool's errors.
  settings.diagnostics.output = stderr;
  db::Pool pool(systemClock());
  if (auto err = db::Open(pool, settings)) {
    std::cerr << "tarnvalectl: database " << db::describe(settings) << " unavailable: " << err->text() << "\n";
    return 1;
  }
  // With history on, an administrator's change is recorded like a device's,
  // so that "show --at" and "diff" see it.
  store::HistoryRecording recording;
  recording.enabled = cfg.value.History.KeepDays > 0;
  recording.source = "ctl";
  tools::HistoryNotice notice(cfg.value, command.value.configPath, pool, std::cerr);
  if (command.value.verb == tools::CtlCommand::Verb::Rollout) {
    // What an abort puts back is the rollout's write, recorded as the
    // service records a restore before a stop.
    store::HistoryRecording restores = recording;
    restores.source = "rollout";
    rollout::DatabaseRolloutStore rollouts(pool, restores, systemClock());
    return tools::runRollout(command.value.rollout, rollouts, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1,
                             [&notice] { notice.documentsWritten(); });
  }
  tools::DeviceRegistry registry(pool, std::move(recording));
  tools::ConfigHistory history(pool);
  if (auto err = tools::runCtlCommand(command.value, registry, history, std::cout)) {
    std::cerr << "tarnvalectl: " << err->text() << "\n";
    return 1;
  }
  if (tools::writesDocuments(command.value)) notice.documentsWritten();
  return 0;
}
