#include "devsim/registration.h"

#include <fmt/format.h>

#include "app/settings.h"
#include "ctl/config_file.h"
#include "ctl/device_registry.h"
#include "db/database.h"
#include "db/pool.h"

namespace tarnvale::devsim {

Result<std::string> registerFleet(const std::string& configPath, const std::vector<DeviceProfile>& fleet) {
  auto cfg = tools::readConfigFile(configPath);
  if (cfg.error) return {{}, std::move(cfg.error)};
  db::Settings settings = app::databaseSettings(cfg.value);
  // The database layer's lines belong with the errors, not the fleet lines.
  settings.diagnostics.output = stderr;
  db::Pool pool(systemClock());
  if (auto err = db::Open(pool, settings)) {
    return {{}, Error(fmt::format("database {} unavailable: {}", db::describe(settings), err->text()))};
  }
  std::vector<std::string> ids;
  std::vector<tools::NewDevice> registered;
  for (const auto& p : fleet) {
    ids.push_back(p.devId);
    if (p.registered) registered.push_back({p.devId, p.applyFrom, p.area, p.role});
  }
  tools::DeviceRegistry registry(pool);
  auto err = registry.replaceFleet(ids, registered);
  // The pool closes its connections when it goes, before the worker
  // processes would inherit them.
  if (err) return {{}, Error(fmt::format("registering the fleet failed: {}", err->text()))};
  return {fmt::format("registered {} of {} devices ({} left unregistered)", registered.size(), fleet.size(),
                      fleet.size() - registered.size()),
          std::nullopt};
}

}  // namespace tarnvale::devsim
