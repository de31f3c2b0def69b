/*
 * Checks how tarnvalectl arguments become a CtlCommand: the verb, the device fields, the list
 * filter and the documents to load. parseCtlCommand returns a value and an optional error, so
 * tests look at the error before they trust the value. The cases cover accepted commands with
 * their defaults, then the wording of usage errors, and last writesDocuments, which works on an
 * already parsed command.
 */
#include "ctl/ctl_commands.h"

#include <gtest/gtest.h>

namespace tarnvale::tools {
namespace {

using Verb = CtlCommand::Verb;

TEST(CtlCommands, Parses) {
  auto add = parseCtlCommand({"device", "add", "A7", "--apply-from", "cloud", "--area", "east", "--role", "agg"});
  ASSERT_FALSE(add.error) << add.error->text();
  EXPECT_EQ(add.value.verb, Verb::Add);
  EXPECT_EQ(add.value.device.devId, "A7");
  EXPECT_EQ(add.value.device.applyFrom, "cloud");
  EXPECT_EQ(add.value.device.area, "east");
  // The command line says "agg", but the parsed device carries "aggserv". The error cases below
  // show that other words, such as "router", are refused.
  EXPECT_EQ(add.value.device.role, "aggserv");

  // Options may stand before the command. Without --area and --role, an added device gets area
  // "local" and role "device".
  auto plain = parseCtlCommand({"--config", "/tmp/x.json", "device", "add", "B3", "--apply-from", "local"});
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.value.configPath, "/tmp/x.json");
  EXPECT_EQ(plain.value.device.area, "local");
  EXPECT_EQ(plain.value.device.role, "device");

  EXPECT_EQ(parseCtlCommand({"device", "list"}).value.verb, Verb::List);
  // The area filter is optional here, unlike the area of device add: left out it means all areas,
  // and an explicit "local" is a real filter.
  EXPECT_FALSE(parseCtlCommand({"device", "list"}).value.list.area.has_value());
  EXPECT_FALSE(parseCtlCommand({"device", "list"}).value.list.json);
  auto east = parseCtlCommand({"device", "list", "--area", "east", "--json"});
  ASSERT_FALSE(east.error) << east.error->text();
  EXPECT_EQ(east.value.list.area, "east");
  EXPECT_TRUE(east.value.list.json);
  EXPECT_EQ(parseCtlCommand({"device", "list", "--area", "local"}).value.list.area, "local")
      << "the default is no filter";
  EXPECT_EQ(parseCtlCommand({"device", "show", "A7"}).value.verb, Verb::Show);
  EXPECT_EQ(parseCtlCommand({"device", "rm", "A7"}).value.verb, Verb::Remove);
  EXPECT_EQ(parseCtlCommand({"device", "rm", "A7"}).value.device.devId, "A7");
  // An empty command line is not an error but asks for help, the same as --help.
  EXPECT_EQ(parseCtlCommand({}).value.verb, Verb::Help);
  EXPECT_EQ(parseCtlCommand({"--help"}).value.verb, Verb::Help);
}

TEST(CtlCommands, ParsesDocumentsAndSchema) {
  // Document names are brought to one form: "fib" gains its ".json", while "firewall.json" stays
  // as it is.
  auto add = parseCtlCommand(
      {"device", "add", "A7", "--apply-from", "cloud", "--doc", "fib=/tmp/f.json", "--doc", "firewall.json=fw"});
  ASSERT_FALSE(add.error) << add.error->text();
  EXPECT_EQ(add.value.verb, Verb::Add);
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(add.value.docs.size(), 2U);
  EXPECT_EQ(add.value.docs[0].name, "fib.json");
  EXPECT_EQ(add.value.docs[0].path, "/tmp/f.json");
  EXPECT_EQ(add.value.docs[1].name, "firewall.json");
  EXPECT_EQ(add.value.docs[1].path, "fw");

  // In "kel=k=1.json" the name is "kel" and the rest, including the second "=", is the path, so
  // paths may contain "=".
  auto set = parseCtlCommand({"device", "set", "B3", "--doc", "kel=k=1.json"});
  ASSERT_FALSE(set.error) << set.error->text();
  EXPECT_EQ(set.value.verb, Verb::Set);
  EXPECT_EQ(set.value.device.devId, "B3");
  ASSERT_EQ(set.value.docs.size(), 1U);
  EXPECT_EQ(set.value.docs[0].name, "kel.json");
  EXPECT_EQ(set.value.docs[0].path, "k=1.json");  // the first "=" splits

  EXPECT_EQ(parseCtlCommand({"--config", "x.json", "schema", "install"}).value.verb, Verb::SchemaInstall);
  EXPECT_TRUE(parseCtlCommand({"device", "add", "A7", "--apply-from", "cloud"}).value.docs.empty());
}

TEST(CtlCommands, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The row with --area local on device rm passes the very value that device add uses as default,
  // so the parser must remember that an option was given, not compare values. "fib" and "fib.json"
  // clash as duplicates because names are compared after ".json" is added.
  const Case cases[] = {
      {{"device", "add", "A7"}, "device add needs --apply-from cloud|local"},
      {{"device", "add", "A7", "--apply-from", "Cloud"}, "--apply-from must be cloud or local, not \"Cloud\""},
      {{"device", "add", "A7", "--apply-from", "cloud", "--role", "router"}, "--role must be device or agg"},
      {{"device", "add", "", "--apply-from", "cloud"}, "the device id must not be empty"},
      {{"device", "show"}, "device show needs a device id"},
      {{"device", "list", "extra"}, "unexpected argument \"extra\""},
      {{"device", "rm", "A7", "--area", "x"}, "--apply-from, --area and --role belong to device add"},
      {{"device", "rm", "A7", "--area", "local"}, "--apply-from, --area and --role belong to device add"},
      {{"device", "list", "--role", "agg"}, "--apply-from and --role belong to device add, not device list"},
      {{"device", "list", "--apply-from", "cloud"}, "--apply-from and --role belong to device add, not device list"},
      {{"device", "move", "A7"}, "unknown subcommand \"device move\""},
      {{"devices", "list"}, "unknown command \"devices\""},
      {{"device"}, "device needs a subcommand"},
      {{"device", "list", "--verbose"}, "unknown option --verbose"},
      {{"device", "list", "--config"}, "--config needs a value"},
      {{"device", "set", "A7"}, "device set needs at least one --doc NAME=PATH"},
      {{"device", "set", "A7", "--doc", "fib"}, "--doc takes NAME=PATH"},
      {{"device", "set", "A7", "--doc", "=x.json"}, "--doc takes NAME=PATH"},
      {{"device", "set", "A7", "--doc", "fib="}, "--doc takes NAME=PATH"},
      {{"device", "set", "A7", "--doc", "routes=x.json"}, "--doc: unknown document \"routes\""},
      {{"device", "set", "A7", "--doc", "fib.txt=x.json"}, "--doc: unknown document \"fib.txt\""},
      {{"device", "set", "A7", "--doc", "fib=a", "--doc", "fib.json=b"}, "--doc fib.json given twice"},
      {{"device", "set", "A7", "--doc", "fib=a", "--apply-from", "cloud"}, "--apply-from, --area and --role belong"},
      {{"device", "rm", "A7", "--doc", "fib=a"}, "--doc belongs to device add and device set, not device rm"},
      {{"schema"}, "schema needs the subcommand install"},
      {{"schema", "drop"}, "schema needs the subcommand install"},
      {{"schema", "install", "now"}, "unexpected argument \"now\""},
      {{"schema", "install", "--doc", "fib=a"}, "schema install takes no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = parseCtlCommand(c.args);
    ASSERT_TRUE(r.error);
    // rfind with position 0 matches only at the start, so the expected text may be just the
    // beginning of the message. That is why some rows stop in mid-sentence.
    EXPECT_EQ(r.error->text().rfind(c.error, 0), 0U) << r.error->text();
  }
}

// Which commands write documents, and so may be missed by the history.
TEST(CtlCommands, WritesDocuments) {
  struct Case {
    std::vector<std::string> args;
    bool writes;
  };
  // device add appears twice: it counts as writing documents with a --doc and not without one, so
  // the verb alone does not decide.
  const Case cases[] = {
      {{"device", "set", "A7", "--doc", "fib=f.json"}, true},
      {{"device", "add", "A7", "--apply-from", "cloud", "--doc", "fib=f.json"}, true},
      {{"device", "add", "A7", "--apply-from", "cloud"}, false},
      {{"device", "list"}, false},
      {{"device", "rm", "A7"}, false},
      {{"schema", "install"}, false},
  };
  for (const auto& c : cases) {
    // The second argument labels the case, so every row needs at least two arguments.
    SCOPED_TRACE(c.args[1]);
    auto cmd = parseCtlCommand(c.args);
    ASSERT_FALSE(cmd.error) << cmd.error->text();
    EXPECT_EQ(writesDocuments(cmd.value), c.writes);
  }
}

}  // namespace
}  // namespace tarnvale::tools
