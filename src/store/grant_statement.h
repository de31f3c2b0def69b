#pragma once
// The GRANT statement an operator runs when the service's account may not
// use a table: start-up names it beside the table, ready to paste.
#include <string>
#include <string_view>

namespace tarnvale::store {

// "GRANT <privileges> ON <database>.<table> TO '<user>'@'<host>'" for
// `account` as CURRENT_USER() gives it ("user@host": the host is what
// follows the last "@"). The database is quoted as an identifier when it is
// not a plain name; user and host are string literals.
std::string grantStatement(std::string_view privileges, std::string_view database, std::string_view table,
                           std::string_view account);

}  // namespace tarnvale::store
