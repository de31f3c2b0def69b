/*
 * Turns the argument list into an Options value or the first error found. parseOptions() builds
 * two tables, one of options that take a value and one of plain flags, whose entries point
 * straight at the fields of a local Options. The loop then looks up each argument and lets its
 * entry check and store the value. Rules that involve several options, or that need the final
 * value, run after the loop. A new option needs a field, a table entry and a line in the usage
 * text.
 */
#include "devsim/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace tarnvale::devsim {

// The defaults quoted here are plain text, repeated from the initializers in Options, so a change
// to one needs the same change in the other.
const char* const kUsage =
    "usage: tarnvale-devsim [options]\n"
    "Simulated devices, each on its own broker connection, speaking the device side of the protocol.\n"
    "  --devices N         devices (1..10000, default 100)\n"
    "  --rate R            boots per second over the fleet (default 10)\n"
    "  --duration S        seconds of load (default 30; 0: until interrupted)\n"
    "  --window K          boots each device keeps open, the next sent when a reply arrives\n"
    "                      (default 0: paced by --rate)\n"
    "  --mass-reboot       every device boots once, all at the same moment\n"
    "  --unregistered P    percent of devices left unregistered (default 10)\n"
    "  --no-ack P          percent of devices that never acknowledge a pushed file (default 10)\n"
    "  --ack-delay MS      delay before a pushed file is acknowledged (default 200)\n"
    "  --unknown-modem P   percent of devices reporting a modem revision outside the accepted list (default 10)\n"
    "  --drift P           percent of devices reporting stale digests after a boot (default 30)\n"
    "  --large-reports P   percent of devices whose configuration reports are 1 MiB larger (default 0)\n"
    "  --boots-only        only boots: no reports after a boot\n"
    "  --drain S           seconds to wait for outstanding replies at the end (default 60)\n"
    "  --register          register the fleet first (database account from --config)\n"
    "  --config PATH       the service's configuration file (default /etc/tarnvale.json)\n"
    "  --host H --port N   broker (default 127.0.0.1:1883)\n"
    "  --username U        broker account of the devices (default device); %u: each\n"
    "                      device's own id, one account per device\n"
    "  --password-file F   its password (else $TARNVALE_DEVSIM_PASSWORD, else none)\n"
    "  --prefix TEXT       device ids TEXT-00001... (default sim)\n"
    "  --seed N            choice of behaviours per device (default 1)\n"
    "  --processes N       processes (default: as few as the descriptor limit allows)\n"
    "  --threads N         event loops per process (default 1)\n"
    "  --report-every S    seconds between fleet: lines when not on a terminal (default 5)\n"
    "Exit status 1 when a boot went unanswered or a device could not connect.\n";

namespace {

// Accepts the text only if all of it is one finite number within min and max, both included. An
// empty text and "10x" are refused alike.
Result<double> number(const std::string& name, const std::string& text, double min, double max) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars also reads "nan" and "inf". NaN compares false with both bounds, so without
  // isfinite it would slip through the range check below.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) {
    return {0, Error(fmt::format("{} needs a number, not \"{}\"", name, text))};
  }
  if (v < min || v > max) return {0, Error(fmt::format("{} must be between {} and {}", name, min, max))};
  return {v, std::nullopt};
}

// Works like number() for int. "2.5" stops at the point and is refused, and a value too large for
// int is reported as not being a whole number, before the range check is reached.
Result<int> integer(const std::string& name, const std::string& text, int min, int max) {
  int v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end)
    return {0, Error(fmt::format("{} needs a whole number, not \"{}\"", name, text))};
  if (v < min || v > max) return {0, Error(fmt::format("{} must be between {} and {}", name, min, max))};
  return {v, std::nullopt};
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  using Setter = std::function<MaybeError(const std::string& name, const std::string& value)>;
  // Each of these three helpers returns a setter bound to one field of `o`. The setters hold
  // references to it, so the tables must not outlive this call.
  const auto num = [](double& target, double min, double max) -> Setter {
    return [&target, min, max](const std::string& n, const std::string& v) -> MaybeError {
      auto r = number(n, v, min, max);
      // The field keeps its default unless the value passed the check.
      if (!r.error) target = r.value;
      return r.error;
    };
  };
  const auto whole = [](int& target, int min, int max) -> Setter {
    return [&target, min, max](const std::string& n, const std::string& v) -> MaybeError {
      auto r = integer(n, v, min, max);
      if (!r.error) target = r.value;
      return r.error;
    };
  };
  const auto text = [](std::string& target, bool mayBeEmpty) -> Setter {
    return [&target, mayBeEmpty](const std::string& n, const std::string& v) -> MaybeError {
      // Only --username allows an empty value, which makes the session connect without a user
      // name.
      if (v.empty() && !mayBeEmpty) return Error(fmt::format("{} must not be empty", n));
      target = v;
      return std::nullopt;
    };
  };
  // Keys are the full option names. A value of 0 is let through where it has a meaning of its own:
  // no time limit for --duration, pacing by rate for --window, an automatic choice for
  // --processes.
  const std::map<std::string, Setter> valued{
      {"--devices", whole(o.devices, 1, 10000)},
      {"--rate", num(o.rate, 0.001, 1e6)},
      {"--duration", num(o.duration, 0, 1e7)},
      {"--window", whole(o.window, 0, 1000)},
      {"--unregistered", num(o.unregisteredPercent, 0, 100)},
      {"--no-ack", num(o.noAckPercent, 0, 100)},
      {"--ack-delay", whole(o.ackDelayMs, 0, 600000)},
      {"--unknown-modem", num(o.unknownModemPercent, 0, 100)},
      {"--drift", num(o.driftPercent, 0, 100)},
      {"--large-reports", num(o.largeReportPercent, 0, 100)},
      {"--drain", num(o.drain, 0, 1e6)},
      {"--config", text(o.configPath, false)},
      {"--host", text(o.host, false)},
      {"--port", whole(o.port, 1, 65535)},
      {"--username", text(o.username, true)},
      {"--password-file", text(o.passwordFile, false)},
      {"--prefix", text(o.prefix, false)},
      {"--processes", whole(o.processes, 0, 64)},
      {"--threads", whole(o.threads, 1, 64)},
      {"--report-every", num(o.reportEvery, 0.1, 3600)},
      {"--seed",
       [&o](const std::string& n, const std::string& v) -> MaybeError {
         // The seed is parsed on its own because it covers the full unsigned 64-bit range, which
         // integer() cannot hold. A minus sign is refused, since from_chars does not accept one
         // for unsigned types.
         const char* end = v.data() + v.size();
         auto [ptr, ec] = std::from_chars(v.data(), end, o.seed);
         if (ec != std::errc() || ptr != end) return Error(fmt::format("{} needs a whole number, not \"{}\"", n, v));
         return std::nullopt;
       }},
  };
  // These options take no value; --help and -h set the same field.
  const std::map<std::string, bool*> flags{
      {"--mass-reboot", &o.massReboot},
      {"--register", &o.registerFleet},
      {"--boots-only", &o.bootsOnly},
      {"--help", &o.help},
      {"-h", &o.help},
  };
  // Handles one option per round and moves `i` once more when the value is a separate argument.
  // When an option is repeated, the last value wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    // Splits "--name=value" at the first '=', so "--config=/a=b" gives the value "/a=b". A
    // single-dash argument is never split.
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    // A flag written with a value, such as "--register=1", does not match here and ends below as
    // an unknown option.
    if (auto f = flags.find(name); f != flags.end() && !inlineValue) {
      *f->second = true;
      continue;
    }
    auto s = valued.find(name);
    if (s == valued.end()) return {{}, Error(fmt::format("unknown option {}", args[i]))};
    if (!inlineValue) {
      // The next argument is taken as the value whatever it looks like: "--devices --help" fails
      // because "--help" is not a whole number.
      if (i + 1 >= args.size()) return {{}, Error(fmt::format("{} needs a value", name))};
      value = args[++i];
    }
    // Parsing stops at the first error, so even with --help present a bad option is reported
    // instead of the help being shown.
    if (auto err = s->second(name, value)) return {{}, std::move(err)};
  }
  // Checked after the loop so that the order of the two options does not matter.
  if (o.massReboot && o.window > 0) return {{}, Error("--mass-reboot and --window exclude each other")};
  // In MQTT topics '/' separates levels and '+' and '#' are wildcards, so an id containing them
  // could not stand as a single level.
  if (o.prefix.find_first_of("/+#") != std::string::npos) {
    return {{}, Error("--prefix must not contain '/', '+' or '#'")};
  }
  return {o, std::nullopt};
}

}  // namespace tarnvale::devsim
