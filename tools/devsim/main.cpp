// tarnvale-devsim: a fleet of simulated devices against the broker, as a
// demo and as a load driver.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/diagnostics.h"
#include "devsim/descriptor_budget.h"
#include "devsim/fleet_plan.h"
#include "devsim/options.h"
#include "devsim/registration.h"
#include "devsim/supervisor.h"

namespace {

using namespace tarnvale::devsim;

// The broker password from --password-file (its first line) or the
// environment; never from the command line, where every user could read it.
bool readPassword(const Options& o, std::string& password) {
  // A password file takes precedence over the environment, even when its first line is empty.
  if (!o.passwordFile.empty()) {
    std::ifstream f(o.passwordFile);
    if (!f) {
      fmt::print(stderr, "devsim: cannot read the password file {}\n", o.passwordFile);
      return false;
    }
    std::getline(f, password);
    // getline removes only the '\n', so a file with CRLF line ends would otherwise yield a
    // password ending in '\r'.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
  }
  // Read before any thread exists.
  if (const char* env = std::getenv("TARNVALE_DEVSIM_PASSWORD")) password = env;  // NOLINT(concurrency-mt-unsafe)
  // With the variable unset the password stays empty, and the sessions then connect without one.
  return true;
}

}  // namespace

// Refuses bad input before it touches the database or starts the fleet. The exit status is 2 for
// bad options, an unreadable password file or a fleet that does not fit, 1 for a failed
// registration, and otherwise whatever superviseFleet() returns.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = parseOptions(args);
  if (parsed.error) {
    fmt::print(stderr, "devsim: {}\n{}", parsed.error->text(), kUsage);
    return 2;
  }
  const Options& options = parsed.value;
  if (options.help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  BrokerAccount account{options.host, options.port, options.username, {}};
  if (!readPassword(options, account.password)) return 2;

  const std::uint64_t limit = raiseDescriptorLimit();
  // The cap at the device count keeps a process from having no device: 4 processes for 3 devices
  // become 3. A result of 0 or less ends the program below.
  const int processes = std::min(processesFor(options.devices, options.processes, limit), options.devices);
  if (processes <= 0) {
    fmt::print(stderr, "devsim: {} processes cannot hold {} devices with {} descriptors each ({} per device)\n",
               options.processes, options.devices, limit, kDescriptorsPerSession);
    return 2;
  }

  // Registration and the load run get the same profiles, so both agree on which devices are left
  // unregistered.
  const auto fleet = fleetProfiles(options);
  if (options.registerFleet) {
    // This has to finish before superviseFleet(), so that the rows exist when the first device
    // boots.
    auto done = registerFleet(options.configPath, fleet);
    if (done.error) {
      fmt::print(stderr, "devsim: {}\n", done.error->text());
      return 1;
    }
    fmt::print(stderr, "devsim: {}\n", done.value);
  }
  fmt::print(stderr, "devsim: {} devices on {}:{} in {} process{}, {} event loop{} each\n", options.devices,
             options.host, options.port, processes, processes == 1 ? "" : "es", options.threads,
             options.threads == 1 ? "" : "s");
  return superviseFleet(options, fleet, processes, account);
}
