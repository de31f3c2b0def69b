#include "ctl/schema_install.h"

#include <fmt/format.h>

#include <array>
#include <regex>

#include "store/schema.h"

namespace tarnvale::tools {
namespace {

constexpr const char* kTableExists =
    "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";

std::string trimmed(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

Result<std::vector<SchemaStatement>> schemaStatements(std::string_view script) {
  // The script has no string literals holding "--" or ";": comments run to
  // the end of their line and ";" ends a statement.
  std::string code;
  for (std::size_t pos = 0; pos < script.size();) {
    const auto eol = script.find('\n', pos);
    std::string_view line = script.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (const auto comment = line.find("--"); comment != std::string_view::npos) line = line.substr(0, comment);
    code.append(line).push_back('\n');
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  std::vector<SchemaStatement> out;
  static const std::regex kCreate(R"(^CREATE TABLE IF NOT EXISTS ([a-z_]+) \()", std::regex::icase);
  for (std::size_t pos = 0; pos < code.size();) {
    const auto semi = code.find(';', pos);
    const std::string statement =
        trimmed(std::string_view(code).substr(pos, semi == std::string::npos ? semi : semi - pos));
    pos = semi == std::string::npos ? code.size() : semi + 1;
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
      if (!found.value.empty() && found.value.front().value.data != "0") {
        lines.push_back(fmt::format("table {} exists", s.table));
        return std::nullopt;
      }
      if (auto e = conn.command(s.sql)) return e;
      lines.push_back(fmt::format("created table {}", s.table));
      return std::nullopt;
    });
    if (err) return {{}, Error(fmt::format("schema: table {}: {}", s.table, err->text()))};
  }
  return {std::move(lines), std::nullopt};
}

Result<std::vector<std::string>> checkInstalled(db::Pool& pool) {
  std::vector<std::string> lines;
  for (const auto feature : {store::Feature::Devices, store::Feature::Rollouts}) {
    auto found = store::findTables(pool, feature);
    if (found.error) return {{}, std::move(found.error)};
    switch (found.value.state) {
      case store::FeatureTables::State::Usable: break;
      case store::FeatureTables::State::Missing:
        return {{}, Error(fmt::format("database schema: table {} does not exist", found.value.tables.front()))};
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
