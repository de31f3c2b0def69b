// Document files for tarnvalectl: read byte for byte, checked before any
// change to the database.
#include "ctl/document_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace tarnvale::tools {
namespace {

class DocumentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A local array and not a pointer to a literal, since mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/tarnvale-docs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so every file has to be listed in written_ or the
    // directory stays behind. A path listed twice is harmless: the second remove just fails.
    for (const auto& f : written_) std::remove(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    written_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> written_;
};

TEST_F(DocumentFiles, ReadsTheTextAsItIs) {
  // The space after the colon and the final newline would be lost if the text were parsed and
  // written out again, so they show that the original bytes are kept.
  const std::string fib = "{\"routes\": [1, 2]}\n";
  const std::string nat = "[]";
  auto docs = readDocumentFiles({{"fib.json", write("fib", fib)}, {"nat.json", write("nat", nat)}});
  ASSERT_FALSE(docs.error) << docs.error->text();
  ASSERT_EQ(docs.value.size(), 2U);
  EXPECT_EQ(docs.value.at("fib.json").get<std::string>(), fib);
  EXPECT_EQ(docs.value.at("nat.json").get<std::string>(), nat);
}

TEST_F(DocumentFiles, RefusesWhatTheColumnCannotHold) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "fib.json: " + dir_ + "/bad: not a JSON document"},
      {"{\"a\":1} trailing", "fib.json: " + dir_ + "/bad: not a JSON document"},
      {"", "fib.json: " + dir_ + "/bad: not a JSON document"},
  };
  // Each case overwrites the same file "bad", which keeps the path in the expected message the
  // same. An empty file is refused as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto docs = readDocumentFiles({{"fib.json", write("bad", c.text)}});
    ASSERT_TRUE(docs.error);
    EXPECT_EQ(docs.error->text(), c.error);
  }
  auto missing = readDocumentFiles({{"nat.json", dir_ + "/none"}});
  ASSERT_TRUE(missing.error);
  // The message gives document name, path and the system's reason, in that order.
  EXPECT_EQ(missing.error->text(), "nat.json: " + dir_ + "/none: No such file or directory");
}

}  // namespace
}  // namespace tarnvale::tools
