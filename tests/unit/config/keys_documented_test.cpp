// Every key the decoder in src/config/config.cpp reads is documented: in the
// README's key table and in the man page. The keys are taken from the
// decoder's source, so a key added there without documentation fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readRepoFile(const std::string& path) {
  std::ifstream in(std::string(TARNVALE_REPO) + "/" + path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The dotted keys of the decoder: fields given in an objectField("x", {...})
// are "x.<field>"; fields in the body of a `Field xField(` helper are
// "x.<field>", and there the object's own key counts too (its presence means
// something: "metrics" turns the endpoint on).
std::set<std::string> decodedKeys(const std::string& source) {
  std::set<std::string> keys;
  struct Scope {
    std::string prefix;
    int depth;  // brace depth at which the scope closes
  };
  std::vector<Scope> scopes;
  const std::regex helper(R"re(^Field (\w+)Field\(\w+Config& )re");
  const std::regex objectCall(R"re(^objectField\(\s*"(\w+)",\s*\{)re");
  const std::regex fieldCall(R"re(^(?:text|bool|unsigned)Field(?:<[^>]*>)?\("(\w+)")re");
  int depth = 0;
  std::string pendingHelper;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '{') {
      ++depth;
      if (!pendingHelper.empty()) {
        scopes.push_back({pendingHelper, depth});
        pendingHelper.clear();
      }
      continue;
    }
    if (c == '}') {
      if (!scopes.empty() && scopes.back().depth == depth) scopes.pop_back();
      --depth;
      continue;
    }
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(source[i - 1])) != 0 || source[i - 1] == '_')) continue;
    const std::string rest = source.substr(i, 200);
    const std::string prefix = scopes.empty() ? "" : scopes.back().prefix + ".";
    std::smatch m;
    if (std::regex_search(rest, m, helper)) {
      keys.insert(m[1].str());
      pendingHelper = m[1].str();
    } else if (std::regex_search(rest, m, objectCall)) {
      // A plain container ("mqtt") is documented through its members.
      scopes.push_back({prefix + m[1].str(), depth + 1});
      i += static_cast<std::size_t>(m.length(0)) - 1;
      ++depth;
    } else if (std::regex_search(rest, m, fieldCall) && m[1].str() != "key") {
      keys.insert(prefix + m[1].str());
    }
  }
  return keys;
}

TEST(ConfigKeys, TheDecoderReadsTheKnownShape) {
  const auto keys = decodedKeys(readRepoFile("src/config/config.cpp"));
  // A sample, so that a parser that finds nothing cannot pass the test below.
  for (const char* key :
       {"logLevel", "workers", "mqtt.host", "mqtt.clientId", "db.name", "metrics", "metrics.port", "mail.password"}) {
    EXPECT_EQ(keys.count(key), 1u) << key;
  }
}

TEST(ConfigKeys, EachIsInTheReadmeTableAndTheManPage) {
  const auto keys = decodedKeys(readRepoFile("src/config/config.cpp"));
  ASSERT_GT(keys.size(), 10u);
  std::string table;
  std::istringstream readme(readRepoFile("README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("| `", 0) == 0) table += line + "\n";
  }
  const std::string man = readRepoFile("docs/tarnvale.8");
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_NE(table.find("`" + key + "`"), std::string::npos) << "missing from the README's key table";
    // In the man page a key is a .B/.BR item of the CONFIGURATION section.
    const std::regex item("\n\\.BR? [^\n]*\\b" + std::regex_replace(key, std::regex(R"(\.)"), R"(\.)") + "\\b");
    EXPECT_TRUE(std::regex_search(man, item)) << "missing from docs/tarnvale.8";
  }
}

// The man page's text as read: font changes dropped, "\-" a hyphen.
std::string manText(std::string man) {
  man = std::regex_replace(man, std::regex(R"(\\f[BIRP])"), "");
  return std::regex_replace(man, std::regex(R"(\\-)"), "-");
}

// One section of a man page: from ".SH NAME" to the next ".SH".
std::string manSection(const std::string& man, const std::string& name) {
  const auto start = man.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return "";
  const auto end = man.find("\n.SH ", start + 1);
  return man.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every command and option of tarnvalectl's usage text (tools/ctl/ctl_commands.h)
// is in its man page: each command line in the SYNOPSIS, each flag under
// OPTIONS.
TEST(CtlUsage, EachCommandAndFlagIsInTheManPage) {
  const std::string header = readRepoFile("tools/ctl/ctl_commands.h");
  const auto begin = header.find("kCtlUsage =");
  ASSERT_NE(begin, std::string::npos);
  const std::string usage = header.substr(begin, header.find(';', begin) - begin);
  const std::string man = manText(readRepoFile("docs/tarnvalectl.8"));
  const std::string synopsis = manSection(man, "SYNOPSIS");
  const std::string options = manSection(man, "OPTIONS");
  ASSERT_FALSE(synopsis.empty());
  ASSERT_FALSE(options.empty());

  // "tarnvalectl [--config PATH] device show ID --at TIME": the words up to
  // the first optional part; in the man page, macros and line breaks may
  // stand between them.
  const std::regex commandLine(R"(tarnvalectl \[--config PATH\] ([^\[\\]+))");
  std::set<std::string> commands;
  for (std::sregex_iterator it(usage.begin(), usage.end(), commandLine), end; it != end; ++it) {
    std::string words = (*it)[1].str();
    words = words.substr(0, words.find_last_not_of(' ') + 1);
    commands.insert(words);
  }
  ASSERT_GE(commands.size(), 8u);
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    // The man page sets "|" and "=" apart: "cloud | local", "NAME = PATH".
    std::string pattern;
    std::istringstream words(std::regex_replace(command, std::regex("[|=]"), " $& "));
    for (std::string word; words >> word;) {
      pattern +=
          (pattern.empty() ? "" : R"(\s+(?:\.[A-Z]+\s+)?)") + std::regex_replace(word, std::regex(R"([|.])"), R"(\$&)");
    }
    EXPECT_TRUE(std::regex_search(synopsis, std::regex(pattern))) << "missing from the SYNOPSIS of docs/tarnvalectl.8";
  }

  const std::regex flag(R"(--[a-z][a-z-]*)");
  std::set<std::string> flags;
  for (std::sregex_iterator it(usage.begin(), usage.end(), flag), end; it != end; ++it) flags.insert(it->str());
  ASSERT_GE(flags.size(), 10u);
  for (const auto& f : flags) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(std::regex_search(options, std::regex("\n\\.(?:B|BI|BR) [^\n]*" + f + "(?![a-z-])")))
        << "missing from the OPTIONS of docs/tarnvalectl.8";
  }
}

}  // namespace
