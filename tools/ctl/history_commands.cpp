/*
 * Parses the times and document names of the history commands and runs the commands against
 * ConfigHistory. Each command queries first and writes to `out` only once it has everything, so a
 * failed query leaves no partial answer there. The query results are handed to the formatting
 * functions, as text or as JSON depending on the options.
 */
#include "ctl/history_commands.h"

#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "ctl/history_format.h"
#include "model/documents.h"

namespace tarnvale::tools {
namespace {

std::string shown(db::TimePoint t) { return db::formatLocalDateTime(t); }

}  // namespace

Result<db::TimePoint> parseTimeArgument(std::string_view text, bool endOfDay) {
  const auto invalid = [&] {
    return Result<db::TimePoint>{
        {}, Error(fmt::format("invalid time \"{}\": use YYYY-MM-DD or YYYY-MM-DD HH:MM[:SS] (local time)", text))};
  };
  std::string full(text);
  // Index 10 is the character right after YYYY-MM-DD, so the "T" form becomes the one with a space
  // before the lengths below are tested.
  if (full.size() > 10 && full[10] == 'T') full[10] = ' ';
  bool dateOnly = false;
  if (full.size() == 10) {
    full += " 00:00:00";
    dateOnly = true;
  } else if (full.size() == 16) {
    full += ":00";
  }
  // Any other length goes to the parser as it stands, which is how a fraction gets through. A
  // result equal to the default time point is refused too, so the epoch itself cannot be given.
  auto parsed = db::parseLocalDateTime(full);
  if (parsed.error || parsed.value == db::TimePoint{}) return invalid();
  // Round trip: mktime quietly carries a 31 February into March.
  if (db::formatLocalDateTime(parsed.value).substr(0, 19) != full.substr(0, 19)) return invalid();
  // Midnight plus 36 hours falls near noon of the next day even when a day has 23 or 25 hours.
  // From 2024-03-09 it gives 2024-03-10, whose midnight less 1 ms is 23:59:59.999 on the 9th. The
  // inner call has a full time, so it does not recurse again.
  if (dateOnly && endOfDay) {
    // The last millisecond of that day, wherever the clocks change.
    auto next = parseTimeArgument(
        fmt::format("{} 00:00:00", db::formatLocalDateTime(parsed.value + std::chrono::hours(36)).substr(0, 10)),
        false);
    if (next.error) return invalid();
    return {next.value - std::chrono::milliseconds(1), std::nullopt};
  }
  return {parsed.value, std::nullopt};
}

Result<std::string> documentArgument(std::string_view name) {
  const auto index = model::documentIndex(name);
  // A name with a dot must match the full name exactly; one without a dot rests on documentIndex
  // alone.
  if (!index || (name.find('.') != std::string_view::npos && name != model::kDocumentNames[*index])) {
    return {{},
            Error(fmt::format("unknown document \"{}\": one of kel.json, kelmdm.json, kelnet.json, keldev.json, "
                              "fib.json, nat.json, firewall.json",
                              name))};
  }
  return {std::string(model::kDocumentNames[*index]), std::nullopt};
}

MaybeError runHistory(const std::string& devId, const HistoryOptions& options, ConfigHistory& history,
                      std::ostream& out) {
  auto entries = history.list(devId, {options.docName, options.since, options.until});
  if (entries.error) return entries.error;
  out << (options.json ? historyJson(devId, entries.value) : formatHistory(entries.value));
  return std::nullopt;
}

MaybeError runShowAt(const std::string& devId, const HistoryOptions& options, ConfigHistory& history,
                     std::ostream& out) {
  // `at` must be set: it is dereferenced without a check.
  const std::string at = shown(*options.at);
  std::vector<std::optional<HistoryEntry>> docs;
  bool any = false;
  for (const auto name : model::kDocumentNames) {
    auto changes = history.changesUpTo(devId, std::string(name), options.at, 1);
    if (changes.error) return changes.error;
    // A document without a change still takes its place as nullopt, because the formatters match
    // entries to names by index.
    docs.emplace_back(changes.value.empty() ? std::nullopt : std::optional(changes.value.front()));
    any = any || !changes.value.empty();
  }
  if (!any) return Error(fmt::format("no history of {} at or before {}", devId, at));
  out << (options.json ? documentsAtJson(devId, at, docs) : formatDocumentsAt(devId, at, docs));
  return std::nullopt;
}

MaybeError runDiff(const std::string& devId, const HistoryOptions& options, ConfigHistory& history, std::ostream& out) {
  const auto noHistory = [&](const std::optional<db::TimePoint>& t) {
    return Error(t ? fmt::format("no history of {} for {} at or before {}", options.docName, devId, shown(*t))
                   : fmt::format("no history of {} for {}", options.docName, devId));
  };
  // To: the change in force at --to (default: the last one). From: the one
  // in force at --from (default: the one before "to").
  auto toChanges = history.changesUpTo(devId, options.docName, options.to, 2);
  if (toChanges.error) return toChanges.error;
  if (toChanges.value.empty()) return noHistory(options.to);
  // This refers into toChanges, which must stay alive until the diff is printed.
  const HistoryEntry& to = toChanges.value.front();

  DiffSide from;
  if (options.from) {
    auto fromChanges = history.changesUpTo(devId, options.docName, options.from, 1);
    if (fromChanges.error) return fromChanges.error;
    if (fromChanges.value.empty()) return noHistory(options.from);
    from.entry = fromChanges.value.front();
  } else if (toChanges.value.size() > 1) {
    from.entry = toChanges.value[1];
  } else {
    // "to" is the first recorded change, so of the earlier document at most the digest is known,
    // not the text.
    from.digestBefore = to.digestBefore;
  }
  if (options.json) {
    out << documentDiffJson(devId, options.docName, from, to);
  } else {
    out << documentDiff(options.docName, from, to);
  }
  return std::nullopt;
}

}  // namespace tarnvale::tools
