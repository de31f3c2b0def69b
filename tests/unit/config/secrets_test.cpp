/*
 * Checks how config passwords are found: read from a file, chosen between the inline value, the
 * password file and a credentials directory, and decoded from JSON keys. The fixture gives each
 * test a fresh temporary directory with an empty creds subdirectory, which stands in for the
 * credentials directory passed to ResolvePassword and ResolveSecrets. Tests write the files they
 * need first, then call the resolver and look at both the returned error and the password it left
 * behind.
 */
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarnvale::config {
namespace {

namespace fs = std::filesystem;

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string and holds
    // the real path only after the call.
    std::string pattern = (fs::temp_directory_path() / "tarnvale-secrets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "creds");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is returned. Binary mode keeps "\r\n" exactly as the case gives it.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::string credentials() const { return (dir_ / "creds").string(); }

  fs::path dir_;
};

TEST_F(Secrets, FileContentLosesOneTrailingNewline) {
  struct Case {
    const char* content;
    const char* password;
  };
  // A final "\r\n" counts as one newline and goes as a whole, while "s3cret\n\n" loses just the
  // last "\n". Spaces and inner newlines belong to the password.
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {" spaced \n", " spaced "},
      {"", ""},
      {"\n", ""},
      {"two\nlines\n", "two\nlines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto read = ReadSecretFile(write("pw", c.content));
    ASSERT_FALSE(read.error) << read.error->text();
    EXPECT_EQ(read.value, c.password);
  }
}

// Where each section's password comes from, by what the section and the
// environment give.
TEST_F(Secrets, PasswordComesFromTheFirstSourceGiven) {
  // The credential file is named after the section, here db-password, and exists in every case.
  // Whether it counts depends solely on the directory argument.
  write("creds/db-password", "from-credential\n");
  const std::string file = write("db.pw", "from-file\n");
  struct Case {
    const char* name;
    std::string password;
    std::string passwordFile;
    bool withCredentials;
    const char* expected;
  };
  const Case cases[] = {
      {"inline only", "inline", "", false, "inline"},  {"inline beats the credential", "inline", "", true, "inline"},
      {"file", "", file, false, "from-file"},          {"file beats the credential", "", file, true, "from-file"},
      {"credential", "", "", true, "from-credential"}, {"nothing", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ResolvePassword takes the inline password in and writes the result to the same variable, so
    // each case works on a copy.
    std::string password = c.password;
    const auto dir = c.withCredentials ? std::optional<std::string>(credentials()) : std::nullopt;
    const auto err = ResolvePassword("db", password, c.passwordFile, dir);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(password, c.expected);
  }
}

// A credentials directory without a mail-password file is no error: the password just stays empty.
// A credential that exists but cannot be read does fail, as the next test shows.
TEST_F(Secrets, MissingCredentialLeavesThePasswordEmpty) {
  std::string password;
  EXPECT_FALSE(ResolvePassword("mail", password, "", credentials()));
  EXPECT_EQ(password, "");
}

// Every failure names the file and never quotes what is in it.
TEST_F(Secrets, FailuresNameTheFileNotItsContent) {
  const std::string secretText = "do-not-print-me";
  const std::string unreadable = write("unreadable.pw", secretText);
  ::chmod(unreadable.c_str(), 0);
  const std::string directory = (dir_ / "creds").string();
  fs::create_directory(dir_ / "creds" / "mqtt-password");  // a credential that cannot be read
  struct Case {
    const char* name;
    std::string password;
    std::string passwordFile;
    std::string expectedInError;
  };
  // An inline password together with a password file is refused rather than ranked, so that row
  // expects "not both" instead of a path.
  const Case cases[] = {
      {"missing file", "", (dir_ / "absent.pw").string(), (dir_ / "absent.pw").string()},
      {"directory", "", directory, directory},
      {"unreadable credential", "", "", directory + "/mqtt-password"},
      {"both keys", secretText, write("both.pw", secretText), "not both"},
  };
  if (::geteuid() != 0) {
    // root reads a file without permissions all the same
    std::string password;
    const auto err = ResolvePassword("mqtt", password, unreadable, std::nullopt);
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find(unreadable), std::string::npos) << err->text();
    EXPECT_EQ(err->text().find(secretText), std::string::npos) << err->text();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string password = c.password;
    const auto err = ResolvePassword("mqtt", password, c.passwordFile, credentials());
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find(c.expectedInError), std::string::npos) << err->text();
    // The section must be named too. In the missing file row the path does not contain "mqtt", so
    // the message itself has to say it.
    EXPECT_NE(err->text().find("mqtt"), std::string::npos) << err->text();
    EXPECT_EQ(err->text().find(secretText), std::string::npos) << err->text();
  }
}

// Three different values make a mix-up between sections show: had Db read the mqtt file, it would
// hold "m" instead of "d".
TEST_F(Secrets, EachSectionReadsItsOwnCredential) {
  write("creds/mqtt-password", "m\n");
  write("creds/db-password", "d\n");
  write("creds/mail-password", "e\n");
  Config cfg;
  ASSERT_FALSE(ResolveSecrets(cfg, credentials()));
  EXPECT_EQ(cfg.Mqtt.Password, "m");
  EXPECT_EQ(cfg.Db.Password, "d");
  EXPECT_EQ(cfg.Mail.Password, "e");
}

// The key matches whatever its letter case, and a null password beside passwordFile is accepted. A
// passwordFile that is a number makes Decode fail.
TEST_F(Secrets, DecodedPasswordFileKeys) {
  Config cfg;
  const auto err = Decode(
      R"({"mqtt":{"passwordFile":"/a"},"db":{"PasswordFile":"/b"},"mail":{"passwordfile":"/c","password":null}})", cfg);
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(cfg.Mqtt.PasswordFile, "/a");
  EXPECT_EQ(cfg.Db.PasswordFile, "/b");
  EXPECT_EQ(cfg.Mail.PasswordFile, "/c");
  EXPECT_TRUE(Decode(R"({"db":{"passwordFile":7}})", cfg));
}

}  // namespace
}  // namespace tarnvale::config
