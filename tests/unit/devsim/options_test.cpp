/*
 * Checks the simulator's command line: the defaults, both ways of giving a value, and the error
 * for each kind of bad input. Parsing returns either options or an error that begins with the
 * option at fault, so the tests look at the error before they use the value.
 */
#include "devsim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvale::devsim {
namespace {

TEST(DevsimOptions, DefaultsAndValues) {
  auto none = parseOptions({});
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.value.devices, 100);
  EXPECT_EQ(none.value.window, 0);
  EXPECT_FALSE(none.value.massReboot);
  EXPECT_FALSE(none.value.registerFleet);

  // --rate=250 has its value joined on, while the others take the next argument. --window 0 is
  // accepted beside --mass-reboot because 0 is also the default; the value 4 is refused further
  // down.
  auto all = parseOptions({"--devices",  "2000",     "--rate=250", "--duration",    "0",          "--unregistered",
                           "12.5",       "--no-ack", "0",          "--mass-reboot", "--register", "--host",
                           "broker.lan", "--port",   "1884",       "--window",      "0",          "--threads",
                           "2",          "--config", "/tmp/t.json"});
  ASSERT_FALSE(all.error) << all.error->text();
  const Options& o = all.value;
  EXPECT_EQ(o.devices, 2000);
  EXPECT_DOUBLE_EQ(o.rate, 250);
  EXPECT_DOUBLE_EQ(o.duration, 0);
  EXPECT_DOUBLE_EQ(o.unregisteredPercent, 12.5);
  EXPECT_DOUBLE_EQ(o.noAckPercent, 0);
  EXPECT_TRUE(o.massReboot);
  EXPECT_TRUE(o.registerFleet);
  EXPECT_EQ(o.host, "broker.lan");
  EXPECT_EQ(o.port, 1884);
  EXPECT_EQ(o.threads, 2);
  EXPECT_EQ(o.configPath, "/tmp/t.json");
}

TEST(DevsimOptions, ErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // "12x" shows that the whole text must be a number and not just its beginning. "nan" needs its
  // own refusal, since it compares false with both bounds and a plain test for too small or too
  // large would let it pass.
  const Case cases[] = {
      {{"--devices", "0"}, "--devices must be between 1 and 10000"},
      {{"--devices", "10001"}, "--devices must be between 1 and 10000"},
      {{"--devices", "12x"}, "--devices needs a whole number, not \"12x\""},
      {{"--rate", "0"}, "--rate must be between"},
      {{"--no-ack", "101"}, "--no-ack must be between 0 and 100"},
      {{"--unregistered", "nan"}, "--unregistered needs a number"},
      {{"--window"}, "--window needs a value"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--mass-reboot", "--window", "4"}, "--mass-reboot and --window exclude each other"},
      {{"--prefix", "a/b"}, "--prefix must not contain"},
      {{"--host", ""}, "--host must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = parseOptions(c.args);
    ASSERT_TRUE(r.error);
    // The expected text has to match only the start of the message, so a case may leave out the
    // end, such as the bounds of --rate.
    EXPECT_EQ(r.error->text().rfind(c.error, 0), 0U) << r.error->text();
  }
}

}  // namespace
}  // namespace tarnvale::devsim
