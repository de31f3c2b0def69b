#pragma once
// The simulator's command line.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnvale::devsim {

struct Options {
  // Fleet.
  int devices = 100;
  std::string prefix = "sim";  // device ids: <prefix>-00001, ...
  double unregisteredPercent = 10;
  double noAckPercent = 10;
  double unknownModemPercent = 10;
  double driftPercent = 30;  // devices whose reported digests are stale, so they get updates and pushes
  double largeReportPercent = 0;  // devices whose configuration reports carry 1 MiB more, in a field the service skips
  int ackDelayMs = 200;
  std::uint64_t seed = 1;
  bool bootsOnly = false;  // no reports after a boot, only boots

  // Load.
  double rate = 10;      // boots per second over the whole fleet
  double duration = 30;  // seconds; 0: until interrupted
  int window = 0;        // boots each device keeps open; 0: paced by rate
  bool massReboot = false;
  double drain = 60;  // seconds to wait for outstanding replies at the end

  // Broker.
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string username = "device";
  std::string passwordFile;  // else TARNVALE_DEVSIM_PASSWORD, else no password

  // Registration of the fleet through the service's database.
  bool registerFleet = false;
  std::string configPath = "/etc/tarnvale.json";

  // Processes and event loops.
  int processes = 0;       // 0: as few as the descriptor limit allows
  int threads = 1;         // event loops per process
  double reportEvery = 5;  // seconds between "fleet:" lines when not on a terminal

  bool help = false;
};

// Parses the arguments after the program name; errors name the option.
Result<Options> parseOptions(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace tarnvale::devsim
