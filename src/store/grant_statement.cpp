/*
 * Assembles one GRANT from an account split into user and host, quoting by kind: database and
 * table bare or in backticks, user and host in single quotes. The privileges go in as given.
 */
#include "store/grant_statement.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnvale::store {
namespace {

// Letters, digits, "_" and "$", not all digits: what MySQL takes unquoted.
bool plainIdentifier(std::string_view name) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !name.empty() && std::all_of(name.begin(), name.end(), plain) && !std::all_of(name.begin(), name.end(), digit);
}

std::string identifier(std::string_view name) {
  if (plainIdentifier(name)) return std::string(name);
  std::string quoted = "`";
  // A backtick inside the name is doubled so that it does not end the quoted name early.
  for (const char c : name) quoted.append(c == '`' ? "``" : std::string(1, c));
  return quoted + "`";
}

std::string literal(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += c;
    quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string grantStatement(std::string_view privileges, std::string_view database, std::string_view table,
                           std::string_view account) {
  // For a@b@h the user is a@b and the host h; without an @ the whole text is the user and the host
  // is %, which MySQL matches to any host.
  const auto at = account.rfind('@');
  const std::string_view user = at == std::string_view::npos ? account : account.substr(0, at);
  const std::string_view host = at == std::string_view::npos ? std::string_view("%") : account.substr(at + 1);
  return fmt::format("GRANT {} ON {}.{} TO {}@{}", privileges, identifier(database), identifier(table), literal(user),
                     literal(host));
}

}  // namespace tarnvale::store
