/*
 * Turns tarnvalectl's arguments into a CtlCommand and then carries that command out. Parsing first
 * tries the rollout form and otherwise collects options and plain words in one pass; only when the
 * subcommand is known are the options checked against it, so options may stand before or after the
 * words. Running goes through two overloads: the one with the history answers the commands that
 * read it and hands the rest to the one that has only the registry. Nothing in parsing touches the
 * database, and document files are opened only when a command runs.
 */
#include "ctl/ctl_commands.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "ctl/registry_format.h"
#include "ctl/schema_install.h"
#include "ctl/schema_sql.h"

namespace tarnvale::tools {

namespace {

Error usageError(const std::string& what) { return Error(what); }

// "device" and "agg" as the tool spells them; the table holds the role names.
Result<std::string> roleColumnValue(const std::string& role) {
  // The tool's "agg" and the stored "aggserv" both give "aggserv", so the output of device list
  // can be typed back as an argument.
  if (role == "device") return {"device", std::nullopt};
  if (role == "agg" || role == "aggserv") return {"aggserv", std::nullopt};
  return {{}, usageError(fmt::format("--role must be device or agg, not \"{}\"", role))};
}

// Which history options each subcommand takes; times are read here because
// a date alone means the start of the day for --since and --from and its end
// for --until, --at and --to.
MaybeError parseHistoryOptions(const std::string& sub, const std::map<std::string, std::string>& values, bool json,
                               HistoryOptions& out) {
  // Subcommands without an entry, such as add, rm and list, take none of these options: the first
  // one found is refused.
  const std::map<std::string, std::set<std::string>> allowed{
      {"history", {"--doc", "--since", "--until"}}, {"show", {"--at"}}, {"diff", {"--from", "--to"}}};
  const auto own = allowed.find(sub);
  for (const auto& [name, text] : values) {
    // The end() test must come first, since own may be dereferenced only when the subcommand has
    // an entry.
    if (own == allowed.end() || !own->second.contains(name)) {
      return usageError(fmt::format("{} does not belong to device {}", name, sub));
    }
    if (name == "--doc") {
      auto doc = documentArgument(text);
      if (doc.error) return doc.error;
      out.docName = doc.value;
      continue;
    }
    const bool endOfDay = name == "--until" || name == "--at" || name == "--to";
    auto t = parseTimeArgument(text, endOfDay);
    if (t.error) return t.error;
    if (name == "--since") out.since = t.value;
    if (name == "--until") out.until = t.value;
    if (name == "--at") out.at = t.value;
    if (name == "--from") out.from = t.value;
    if (name == "--to") out.to = t.value;
  }
  // This stands after the loop because show takes --json only together with --at, and out.at is
  // filled in above.
  if (json && sub != "history" && sub != "diff" && !(sub == "show" && out.at)) {
    return usageError("--json belongs to device history, device show --at and device diff, and device list");
  }
  out.json = json;
  return std::nullopt;
}

// "rollout" as the first word: its own options, beside --config.
std::optional<Result<CtlCommand>> parseRollout(const std::vector<std::string>& args) {
  // The result has three forms: nullopt means the line is no rollout command and the general
  // parser must read it from the start, an error means a rollout command that is wrong, and a
  // value is a finished command.
  CtlCommand cmd;
  std::vector<std::string> rest;
  bool rollout = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Taken out here so that its value is not mistaken for the first word, and so that it may
    // stand before or after "rollout".
    if (args[i] == "--config") {
      if (i + 1 >= args.size()) return Result<CtlCommand>{{}, usageError("--config needs a value")};
      cmd.configPath = args[++i];
      continue;
    }
    // cmd still has the verb Help at this point, so returning it asks for the usage text.
    if (args[i] == "-h" || args[i] == "--help") return Result<CtlCommand>{cmd, std::nullopt};
    if (!rollout && !args[i].starts_with("-")) {
      // Options met before this word are in rest, which is simply dropped: for "--json device
      // list" the general parser reads --json again itself.
      if (args[i] != "rollout") return std::nullopt;
      rollout = true;
      continue;
    }
    rest.push_back(args[i]);
  }
  if (!rollout) return std::nullopt;
  auto options = parseRolloutArgs(rest);
  if (options.error) return Result<CtlCommand>{{}, std::move(options.error)};
  cmd.verb = CtlCommand::Verb::Rollout;
  cmd.rollout = std::move(options.value);
  return Result<CtlCommand>{std::move(cmd), std::nullopt};
}

}  // namespace

// The rollout form goes first because it has options the loop below would refuse as unknown. After
// the loop the checks run from the general to the particular: command, subcommand, number of
// words, options that belong elsewhere, and last the values of the subcommand itself.
Result<CtlCommand> parseCtlCommand(const std::vector<std::string>& args) {
  if (auto rollout = parseRollout(args)) return std::move(*rollout);
  CtlCommand cmd;
  std::vector<std::string> words;
  std::string applyFrom, role = "device";
  // These flags tell a given option from a default, which the value alone cannot do: the area is
  // "local" either way when --area local is typed.
  bool haveApplyFrom = false, haveArea = false;
  // History options by name, checked once the subcommand is known.
  std::map<std::string, std::string> historyValues;
  std::vector<std::string> docValues;  // every --doc, in order
  bool json = false;
  cmd.device.area = "local";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances i past the value it returns, so the loop does not read that value again as a word
    // or an option. The next argument is taken whatever it looks like, even if it starts with a
    // dash.
    const auto value = [&](const char* name) -> Result<std::string> {
      if (i + 1 >= args.size()) return {{}, usageError(fmt::format("{} needs a value", name))};
      return {args[++i], std::nullopt};
    };
    // The verb is set only after the loop, so cmd still says Help here. An error in an earlier
    // argument has already been returned by then.
    if (a == "-h" || a == "--help") return {cmd, std::nullopt};
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--doc") {
      // NAME=PATH for device add and set, a document name for device history:
      // read once the subcommand is known.
      auto v = value(a.c_str());
      if (v.error) return {{}, std::move(v.error)};
      docValues.push_back(v.value);
      continue;
    }
    if (a == "--since" || a == "--until" || a == "--at" || a == "--from" || a == "--to") {
      auto v = value(a.c_str());
      if (v.error) return {{}, std::move(v.error)};
      // A repeated time option replaces the earlier one, so the last value counts.
      historyValues[a] = v.value;
      continue;
    }
    if (a == "--config" || a == "--apply-from" || a == "--area" || a == "--role") {
      auto v = value(a.c_str());
      if (v.error) return {{}, std::move(v.error)};
      if (a == "--config") cmd.configPath = v.value;
      if (a == "--apply-from") applyFrom = v.value, haveApplyFrom = true;
      if (a == "--area") cmd.device.area = v.value, haveArea = true;
      if (a == "--role") role = v.value;
    } else if (a.size() > 1 && a[0] == '-') {
      return {{}, usageError(fmt::format("unknown option {}", a))};
    } else {
      words.push_back(a);
    }
  }
  // Options without a command word also end here and give the usage text, as the verb is still
  // Help.
  if (words.empty()) return {cmd, std::nullopt};
  if (words[0] == "schema") {
    if (words.size() < 2 || words[1] != "install") return {{}, usageError("schema needs the subcommand install")};
    if (words.size() > 2) return {{}, usageError(fmt::format("unexpected argument \"{}\"", words[2]))};
    if (haveApplyFrom || role != "device" || haveArea || !docValues.empty()) {
      return {{}, usageError("schema install takes no --apply-from, --area, --role or --doc")};
    }
    cmd.verb = CtlCommand::Verb::SchemaInstall;
    return {cmd, std::nullopt};
  }
  if (words[0] != "device") return {{}, usageError(fmt::format("unknown command \"{}\"", words[0]))};
  if (words.size() < 2) return {{}, usageError("device needs a subcommand: add, set, list, show or rm")};
  const std::string& sub = words[1];
  // The count includes "device" and the subcommand itself: "device list" is 2, "device show ID" is
  // 3 and "device diff ID NAME" is 4. The indexing of words further down relies on this number
  // being met exactly.
  const std::size_t wantWords = sub == "list" ? 2 : sub == "diff" ? 4 : 3;
  if (sub != "add" && sub != "set" && sub != "list" && sub != "show" && sub != "rm" && sub != "history" &&
      sub != "diff") {
    return {{}, usageError(fmt::format("unknown subcommand \"device {}\"", sub))};
  }
  if (words.size() < wantWords) {
    return {{},
            usageError(sub == "diff" ? std::string("device diff needs a device id and a document name")
                                     : fmt::format("device {} needs a device id", sub))};
  }
  if (words.size() > wantWords) return {{}, usageError(fmt::format("unexpected argument \"{}\"", words[wantWords]))};
  // --area is missing from this check on purpose of the list's own filter, which uses it.
  if (sub == "list" && (haveApplyFrom || role != "device")) {
    return {{}, usageError("--apply-from and --role belong to device add, not device list")};
  }
  if (sub != "add" && sub != "list" && (haveApplyFrom || role != "device" || haveArea)) {
    return {{}, usageError(fmt::format("--apply-from, --area and --role belong to device add, not device {}", sub))};
  }
  if (sub == "add" || sub == "set") {
    for (const auto& text : docValues) {
      // Names are compared after parsing, so two --doc options for one document are refused even
      // when their paths differ.
      auto doc = parseDocumentOption(text);
      if (doc.error) return {{}, std::move(doc.error)};
      for (const auto& earlier : cmd.docs) {
        if (earlier.name == doc.value.name)
          return {{}, usageError(fmt::format("--doc {} given twice", doc.value.name))};
      }
      cmd.docs.push_back(std::move(doc.value));
    }
  } else if (sub == "history" && docValues.size() == 1) {
    // Handed on with the time options, so that parseHistoryOptions checks the document name like
    // the other values.
    historyValues["--doc"] = docValues.front();
  } else if (sub == "history" && docValues.size() > 1) {
    return {{}, usageError("device history takes one --doc NAME")};
  } else if (sub != "history" && !docValues.empty()) {
    return {{}, usageError(fmt::format("--doc belongs to device add and device set, not device {}", sub))};
  }
  // set returns before parseHistoryOptions is reached and so has to refuse the history options and
  // --json here.
  if (sub == "set") {
    cmd.verb = CtlCommand::Verb::Set;
    cmd.device.devId = words[2];
    if (cmd.docs.empty()) return {{}, usageError("device set needs at least one --doc NAME=PATH")};
    if (cmd.device.devId.empty()) return {{}, usageError("the device id must not be empty")};
    if (!historyValues.empty() || json) return {{}, usageError("device set takes no history options")};
    return {cmd, std::nullopt};
  }
  // --json of device list is the list's own.
  const bool listJson = sub == "list" && json;
  // The list's --json is masked out, since parseHistoryOptions would refuse it for list. For add
  // and rm a --json does reach it and is refused.
  if (auto err = parseHistoryOptions(sub, historyValues, json && !listJson, cmd.history)) return {{}, std::move(err)};
  // list has only two words, so words[2] exists only under this condition.
  if (wantWords >= 3) cmd.device.devId = words[2];
  if (sub == "history") cmd.verb = CtlCommand::Verb::History;
  if (sub == "diff") {
    cmd.verb = CtlCommand::Verb::Diff;
    auto doc = documentArgument(words[3]);
    if (doc.error) return {{}, std::move(doc.error)};
    cmd.history.docName = doc.value;
  }
  if (sub == "list") {
    cmd.verb = CtlCommand::Verb::List;
    cmd.list.json = listJson;
    // Copied only when given: the default "local" meant for add would otherwise narrow every plain
    // device list to that area.
    if (haveArea) cmd.list.area = cmd.device.area;
  }
  if (sub == "show") cmd.verb = CtlCommand::Verb::Show;
  if (sub == "rm") cmd.verb = CtlCommand::Verb::Remove;
  if (sub == "add") {
    cmd.verb = CtlCommand::Verb::Add;
    // haveApplyFrom separates a missing option from a bad value, so --apply-from with an empty
    // value gets the message below.
    if (!haveApplyFrom) return {{}, usageError("device add needs --apply-from cloud|local")};
    if (!validApplyFrom(applyFrom)) {
      return {{}, usageError(fmt::format("--apply-from must be cloud or local, not \"{}\"", applyFrom))};
    }
    cmd.device.applyFrom = applyFrom;
    auto column = roleColumnValue(role);
    if (column.error) return {{}, std::move(column.error)};
    cmd.device.role = column.value;
    if (cmd.device.devId.empty()) return {{}, usageError("the device id must not be empty")};
  }
  return {cmd, std::nullopt};
}

// An add without --doc only inserts the device row and so does not count.
bool writesDocuments(const CtlCommand& command) {
  using Verb = CtlCommand::Verb;
  return command.verb == Verb::Set || (command.verb == Verb::Add && !command.docs.empty());
}

// Show goes both ways: with --at its answer comes from the history, without it from the registry's
// current row.
MaybeError runCtlCommand(const CtlCommand& command, DeviceRegistry& registry, ConfigHistory& history,
                         std::ostream& out) {
  using Verb = CtlCommand::Verb;
  const std::string& devId = command.device.devId;
  if (command.verb == Verb::History) return runHistory(devId, command.history, history, out);
  if (command.verb == Verb::Diff) return runDiff(devId, command.history, history, out);
  if (command.verb == Verb::Show && command.history.at) return runShowAt(devId, command.history, history, out);
  return runCtlCommand(command, registry, out);
}

namespace {

// Stores the documents read from their files, then says what the database
// holds now: each document's stored digest.
MaybeError storeDocuments(const std::string& devId, const std::map<std::string, nlohmann::json>& documents,
                          DeviceRegistry& registry, std::ostream& out) {
  if (auto err = registry.storeDocuments(devId, documents)) return err;
  // The digests are read back after the write, so the printed md5 is the one in the device's row
  // and not one worked out here. Every stored name must have a digest there, because at() throws
  // for a missing key.
  auto stored = registry.show(devId);
  if (stored.error) return stored.error;
  for (const auto& [name, content] : documents) {
    out << fmt::format("stored {} of {} (md5 {})\n", name, devId, stored.value.device.ConfigMd5s.at(name));
  }
  return std::nullopt;
}

}  // namespace

MaybeError runCtlCommand(const CtlCommand& command, DeviceRegistry& registry, std::ostream& out) {
  using Verb = CtlCommand::Verb;
  switch (command.verb) {
    case Verb::Help: out << kCtlUsage; return std::nullopt;
    case Verb::Add: {
      // Every file is read and checked before the database changes.
      auto documents = readDocumentFiles(command.docs);
      if (documents.error) return documents.error;
      if (auto err = registry.add(command.device)) return err;
      out << fmt::format("added device {} (apply_from {}, area {}, role {})\n", command.device.devId,
                         command.device.applyFrom, command.device.area, command.device.role);
      // The device row is already committed here; storing documents is a separate operation.
      if (documents.value.empty()) return std::nullopt;
      // A failure here does not undo the add, so the message states both facts. Running the same
      // add again would answer that the device already exists; device set can store the documents
      // instead.
      if (auto err = storeDocuments(command.device.devId, documents.value, registry, out)) {
        return Error(
            fmt::format("device {} was added, its documents were not stored: {}", command.device.devId, err->text()));
      }
      return std::nullopt;
    }
    case Verb::Set: {
      auto documents = readDocumentFiles(command.docs);
      if (documents.error) return documents.error;
      // Looks the device up before anything is written, so an unknown id ends here with the
      // registry's own error.
      if (auto known = registry.show(command.device.devId); known.error) return known.error;
      return storeDocuments(command.device.devId, documents.value, registry, out);
    }
    case Verb::SchemaInstall: {
      // Each step's lines are printed before the next step starts, so when a later step fails the
      // output still shows what was done up to then.
      auto lines = installSchema(registry.pool(), kSchemaSql);
      if (lines.error) return lines.error;
      for (const auto& line : lines.value) out << line << "\n";
      // The rollout tables are named when they are created.
      auto rollouts = installSchema(registry.pool(), kRolloutSchemaSql);
      if (rollouts.error) return rollouts.error;
      for (const auto& line : rollouts.value) {
        // Lines ending in " exists" are left out, so a repeated install does not list the rollout
        // tables again.
        if (!line.ends_with(" exists")) out << line << "\n";
      }
      auto unchecked = checkInstalled(registry.pool());
      if (unchecked.error) return unchecked.error;
      for (const auto& line : unchecked.value) out << line << "\n";
      return std::nullopt;
    }
    case Verb::List: {
      auto devices = registry.list(command.list.area);
      if (devices.error) return devices.error;
      out << (command.list.json ? deviceListJson(devices.value) : formatDeviceList(devices.value));
      return std::nullopt;
    }
    case Verb::Show: {
      auto details = registry.show(command.device.devId);
      if (details.error) return details.error;
      out << formatDeviceDetails(details.value);
      return std::nullopt;
    }
    // The overload with the history answers these two before it gets here; they arrive only when
    // this one is called directly.
    case Verb::History:
    case Verb::Diff: return Error("the configuration history is not at hand");
    case Verb::Rollout: return Error("the rollouts are not at hand");
    case Verb::Remove: {
      if (auto err = registry.remove(command.device.devId)) return err;
      out << fmt::format("removed device {}\n", command.device.devId);
      return std::nullopt;
    }
  }
  // Each verb returns inside the switch, so this is reached only by a value outside the enum.
  return std::nullopt;
}

}  // namespace tarnvale::tools
