/*
 * Checks the GRANT statement built from privileges, a database, a table and an account written as
 * user@host, with names quoted so that the text can be run as it stands.
 */
#include "store/grant_statement.h"

#include <gtest/gtest.h>

namespace tarnvale::store {
namespace {

TEST(GrantStatement, NamesTheTableAndTheAccountReadyToPaste) {
  struct Case {
    std::string_view name;
    std::string_view database, account;
    std::string_view expected;
  };
  // A database name is backquoted only where it must be: tv-prod for its hyphen, 2024 because a
  // bare name may not be all digits, while tarnvale_db stays plain. A quoting character inside a
  // quoted name is doubled, as is a backslash in the user. Without an @ the host becomes %.
  const Case kCases[] = {
      {"plain names", "test", "tarnvale@127.0.0.1", "GRANT SELECT, UPDATE ON test.rollouts TO 'tarnvale'@'127.0.0.1'"},
      {"any host", "tarnvale_db", "svc@%", "GRANT SELECT, UPDATE ON tarnvale_db.rollouts TO 'svc'@'%'"},
      {"the host follows the last @", "test", "ops@example@localhost",
       "GRANT SELECT, UPDATE ON test.rollouts TO 'ops@example'@'localhost'"},
      {"a database that needs quoting", "tv-prod", "svc@::1",
       "GRANT SELECT, UPDATE ON `tv-prod`.rollouts TO 'svc'@'::1'"},
      {"a backquote in the database", "a`b", "svc@h", "GRANT SELECT, UPDATE ON `a``b`.rollouts TO 'svc'@'h'"},
      {"all digits", "2024", "svc@h", "GRANT SELECT, UPDATE ON `2024`.rollouts TO 'svc'@'h'"},
      {"quotes and backslashes in the user", "test", "o'k\\x@h",
       "GRANT SELECT, UPDATE ON test.rollouts TO 'o''k\\\\x'@'h'"},
      {"no host given", "test", "svc", "GRANT SELECT, UPDATE ON test.rollouts TO 'svc'@'%'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grantStatement("SELECT, UPDATE", c.database, "rollouts", c.account), c.expected);
  }
}

}  // namespace
}  // namespace tarnvale::store
