/*
 * Brings a database up to a schema script and reports what it did as lines of text. installSchema
 * first has schemaStatements split the whole script, so a script that does not parse changes
 * nothing, then handles one table at a time: it runs the statement if the table is absent, or else
 * lets addMissingColumns compare the table with the columns that columnDefinitions reads from the
 * same statement. checkInstalled changes nothing and relies on store::findTables, so it belongs
 * after the install.
 */
#include "ctl/schema_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>
#include <set>
#include <string_view>
#include <utility>

#include "store/schema.h"

namespace tarnvale::tools {
namespace {

// DATABASE() limits both queries to the connection's current database, so a table of the same name
// in another one does not count.
constexpr const char* kTableExists =
    "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
constexpr const char* kTableColumns =
    "SELECT column_name AS name FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ?";

std::string trimmed(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

// The columns later versions added to tables an earlier one made. Only
// these are added where missing: any other missing column (renamed or
// dropped by hand, say) is named by checkInstalled, not papered over.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kAddedColumns{{
    {"rollout_devices", "written_digest"},
    {"rollout_devices", "note"},
}};

// The comparison is exact and case-sensitive, so entries in kAddedColumns must be spelled as in
// the script.
bool addedLater(std::string_view table, std::string_view column) {
  return std::ranges::find(kAddedColumns, std::pair{table, column}) != kAddedColumns.end();
}

// Adds the columns of `s` added by later versions that its table lacks; a line for each.
MaybeError addMissingColumns(db::Connection& conn, const SchemaStatement& s, std::vector<std::string>& lines) {
  const std::array<db::Param, 1> name{s.table};
  auto present = conn.rows(kTableColumns, name);
  if (present.error) return present.error;
  // An account without a grant on the table sees none of its columns.
  if (present.value.empty()) return std::nullopt;
  std::set<std::string> have;
  for (const auto& row : present.value) {
    if (!row.empty()) have.insert(row.front().value.data);
  }
  std::string previous;
  for (const auto& column : columnDefinitions(s.sql)) {
    if (!have.contains(column.name) && addedLater(s.table, column.name)) {
      // The new column goes where the statement has it. previous also moves on past a column just
      // added, so if two neighbours are both missing, the second is placed after the first, which
      // exists by then.
      const std::string where = previous.empty() ? std::string("FIRST") : "AFTER " + previous;
      if (auto e = conn.command(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", s.table, column.definition, where))) {
        return e;
      }
      lines.push_back(fmt::format("table {}: added column {}", s.table, column.name));
    }
    previous = column.name;
  }
  return std::nullopt;
}

}  // namespace

// Reads the statement line by line, so the script must give each column a line of its own,
// starting with its lower-case name.
std::vector<ColumnDefinition> columnDefinitions(std::string_view createTable) {
  static const std::regex kColumn(R"(^([a-z_][a-z0-9_]*)\s+\S)");
  // The closing \b keeps columns that merely begin with such a word: "key_id" is read as a column,
  // while "KEY" followed by a blank is skipped.
  static const std::regex kKey(R"(^(PRIMARY|KEY|UNIQUE|INDEX|CONSTRAINT|FOREIGN|CHECK|FULLTEXT|SPATIAL)\b)",
                               std::regex::icase);
  std::vector<ColumnDefinition> out;
  const auto open = createTable.find('(');
  // The last ")" is taken, not the first, since types such as VARCHAR(255) have their own.
  const auto close = createTable.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return out;
  const std::string_view body = createTable.substr(open + 1, close - open - 1);
  // pos may equal the size for one last empty line; eol is capped at the size, so pos then becomes
  // size + 1 and the loop ends.
  for (std::size_t pos = 0; pos <= body.size();) {
    const auto eol = std::min(body.find('\n', pos), body.size());
    std::string line = trimmed(body.substr(pos, eol - pos));
    pos = eol + 1;
    // The comma has to go because the definition is pasted into an ALTER TABLE, where a trailing
    // one would be a syntax error.
    if (!line.empty() && line.back() == ',') line = trimmed(std::string_view(line).substr(0, line.size() - 1));
    std::smatch m;
    if (line.empty() || std::regex_search(line, kKey) || !std::regex_search(line, m, kColumn)) continue;
    out.push_back({m[1].str(), line});
  }
  return out;
}

Result<std::vector<SchemaStatement>> schemaStatements(std::string_view script) {
  // The script has no string literals holding "--" or ";": comments run to
  // the end of their line and ";" ends a statement.
  std::string code;
  // Comments are removed before the split at ";", so a semicolon inside a comment cannot end a
  // statement.
  for (std::size_t pos = 0; pos < script.size();) {
    const auto eol = script.find('\n', pos);
    std::string_view line = script.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (const auto comment = line.find("--"); comment != std::string_view::npos) line = line.substr(0, comment);
    // The line break is put back: it keeps words on adjacent lines apart, and columnDefinitions
    // needs the lines.
    code.append(line).push_back('\n');
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  std::vector<SchemaStatement> out;
  // Expects single blanks and the "(" on the same line as the table name, which may hold only
  // letters and underscores.
  static const std::regex kCreate(R"(^CREATE TABLE IF NOT EXISTS ([a-z_]+) \()", std::regex::icase);
  for (std::size_t pos = 0; pos < code.size();) {
    const auto semi = code.find(';', pos);
    const std::string statement =
        trimmed(std::string_view(code).substr(pos, semi == std::string::npos ? semi : semi - pos));
    pos = semi == std::string::npos ? code.size() : semi + 1;
    // Blank text, such as what follows the last ";", is not a statement.
    if (statement.empty()) continue;
    std::smatch m;
    if (!std::regex_search(statement, m, kCreate)) {
      return {{}, Error(fmt::format("schema: not a CREATE TABLE IF NOT EXISTS statement: {:.60}", statement))};
    }
    out.push_back({m[1].str(), statement});
  }
  return {std::move(out), std::nullopt};
}

Result<std::vector<std::string>> installSchema(db::Pool& pool, std::string_view script) {
  auto statements = schemaStatements(script);
  if (statements.error) return {{}, std::move(statements.error)};
  std::vector<std::string> lines;
  for (const auto& s : statements.value) {
    auto err = pool.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
      const std::array<db::Param, 1> name{s.table};
      auto found = conn.firstRow(kTableExists, name);
      if (found.error) return found.error;
      // The count arrives as text, hence the comparison with "0".
      if (!found.value.empty() && found.value.front().value.data != "0") {
        lines.push_back(fmt::format("table {} exists", s.table));
        return addMissingColumns(conn, s, lines);
      }
      if (auto e = conn.command(s.sql)) return e;
      lines.push_back(fmt::format("created table {}", s.table));
      return std::nullopt;
    });
    // The lines gathered so far are dropped with the error, but the tables already created remain;
    // a second run reports them as existing.
    if (err) return {{}, Error(fmt::format("schema: table {}: {}", s.table, err->text()))};
  }
  return {std::move(lines), std::nullopt};
}

Result<std::vector<std::string>> checkInstalled(db::Pool& pool) {
  std::vector<std::string> lines;
  // Stops at the first feature with a missing or outdated table, so one error may not be the last.
  // Tables without a grant only add lines, and the check goes on.
  for (const auto feature : {store::Feature::Devices, store::Feature::Rollouts}) {
    auto found = store::findTables(pool, feature);
    if (found.error) return {{}, std::move(found.error)};
    switch (found.value.state) {
      case store::FeatureTables::State::Usable: break;
      case store::FeatureTables::State::Missing:
        return {{}, Error(fmt::format("database schema: table {} does not exist", found.value.tables.front()))};
      case store::FeatureTables::State::Outdated: return {{}, Error(found.value.advice)};
      case store::FeatureTables::State::NotGranted:
        // CREATE alone makes the tables; the grants on them come after.
        for (const auto& table : found.value.tables) {
          lines.push_back(fmt::format("table {} not checked: the account has no grant to read it", table));
        }
        break;
    }
  }
  return {std::move(lines), std::nullopt};
}

}  // namespace tarnvale::tools
