#include "db/options.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>

namespace tarnvale::db {
namespace {

struct HandleClose {
  void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};

// Options are set before any connection: a bare handle takes them.
TEST(DbOptions, TheLibraryTakesTheRestrictedPluginListAndARefusalIsNamed) {
  std::unique_ptr<MYSQL, HandleClose> handle(mysql_init(nullptr));
  ASSERT_NE(handle, nullptr);
  const unsigned timeout = 5;
  EXPECT_FALSE(setOptions(handle.get(),
                          {{MYSQL_OPT_CONNECT_TIMEOUT, &timeout, "MYSQL_OPT_CONNECT_TIMEOUT"},
                           {MARIADB_OPT_RESTRICTED_AUTH, kPluginsWithoutClearText, "MARIADB_OPT_RESTRICTED_AUTH"}}));
  // An option this library does not take (a server-side one of the old
  // client library) stops the list there.
  const auto err = setOptions(handle.get(), {{MYSQL_OPT_READ_TIMEOUT, &timeout, "MYSQL_OPT_READ_TIMEOUT"},
                                             {MYSQL_OPT_GUESS_CONNECTION, &timeout, "MYSQL_OPT_GUESS_CONNECTION"},
                                             {MYSQL_OPT_WRITE_TIMEOUT, &timeout, "MYSQL_OPT_WRITE_TIMEOUT"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "database client refused the option MYSQL_OPT_GUESS_CONNECTION");
}

}  // namespace
}  // namespace tarnvale::db
