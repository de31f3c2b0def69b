// libFuzzer target for the configuration loader: arbitrary bytes go through
// Decode and ApplyDefaults as a file's text would. Beyond "no crash", it
// checks what must always hold:
// - the error for a refused file never quotes it: no run of six or more of
//   the file's bytes appears in the error unless the loader's own wording
//   holds it too (numbers count as one character: a number that does not
//   fit its field may be named, it is no secret);
// - the syntax-error description is empty exactly when the JSON parser
//   accepts the text;
// - after the defaults, every defaulted field has its value, applying them
//   again changes nothing, and the record's description does not depend on
//   the passwords.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/builtin.h"
#include "config/config.h"
#include "config/syntax_error.h"

namespace tarnvale::config {
namespace {

constexpr std::size_t kRun = 6;

void check(bool condition) {
  if (!condition) std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberChar(char c) { return isDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// Every run of number characters holding a digit becomes "0", so line,
// column and field limits compare equal whatever their value.
std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!isNumberChar(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    bool digit = false;
    while (end < text.size() && isNumberChar(text[end])) digit |= isDigit(text[end++]);
    if (digit) {
      out.push_back('0');
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

// Every sentence the loader and the JSON parser can say about a file,
// without the file's text.
std::vector<std::string> sentences() {
  std::vector<std::string> all;
  const std::initializer_list<std::string_view> tokens{"<uninitialized>",
                                                       "true literal",
                                                       "false literal",
                                                       "null literal",
                                                       "string literal",
                                                       "number literal",
                                                       "'['",
                                                       "'{'",
                                                       "']'",
                                                       "'}'",
                                                       "':'",
                                                       "','",
                                                       "<parse error>",
                                                       "end of input",
                                                       "'[', '{', or a literal"};
  std::vector<std::string> lexer{"invalid BOM; must be 0xEF 0xBB 0xBF if given",
                                 "invalid comment; expecting '/' or '*' after '/'",
                                 "invalid comment; missing closing '*/'",
                                 "invalid literal",
                                 "invalid number; expected digit after '-'",
                                 "invalid number; expected digit after '.'",
                                 "invalid number; expected digit after exponent sign",
                                 "invalid number; expected '+', '-', or digit after exponent",
                                 "invalid string: '\\u' must be followed by 4 hex digits",
                                 "invalid string: forbidden character after backslash",
                                 "invalid string: ill-formed UTF-8 byte",
                                 "invalid string: missing closing quote",
                                 "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
                                 "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"};
  const std::initializer_list<std::string_view> names{
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",  "VT",  "FF", "CR", "SO", "SI",
      "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
  int code = 0;
  for (const auto name : names) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    const std::string hex = std::string("00") + kHex[code >> 4] + kHex[code & 15];
    ++code;
    for (const std::string_view shorthand : {"", " or \\b", " or \\t", " or \\n", " or \\f", " or \\r"}) {
      lexer.push_back("invalid string: control character U+" + hex + " (" + std::string(name) +
                      ") must be escaped to \\u" + hex + std::string(shorthand));
    }
  }
  std::vector<std::string> bodies = lexer;
  for (const auto token : tokens) bodies.push_back("unexpected " + std::string(token));
  for (const std::string_view context : {"value", "object key", "object separator", "array", "object"}) {
    for (const auto& body : bodies) {
      const std::string head = "config: line 1, column 1: syntax error while parsing " + std::string(context) + " - ";
      all.push_back(head + body);
      for (const auto token : tokens) all.push_back(head + body + "; expected " + std::string(token));
    }
  }
  all.emplace_back("config: line 1, column 1: number overflow");
  all.emplace_back("config: not a JSON document");

  const std::initializer_list<std::string_view> paths{"logLevel",
                                                      "workers",
                                                      "mqtt",
                                                      "mqtt.host",
                                                      "mqtt.port",
                                                      "mqtt.username",
                                                      "mqtt.password",
                                                      "mail",
                                                      "mail.username",
                                                      "mail.password",
                                                      "db",
                                                      "db.username",
                                                      "db.password",
                                                      "metrics",
                                                      "metrics.address",
                                                      "metrics.port",
                                                      "intakeLimit",
                                                      "intakeBytes",
                                                      "mqtt.maxPayloadBytes",
                                                      "mqtt.maxQueuedBytes"};
  for (const std::string_view type :
       {"null", "boolean", "string", "number", "object", "array", "binary", "discarded"}) {
    for (const auto path : paths) {
      for (const std::string_view as : {"text", "a number", "an object"}) {
        all.push_back("config: cannot use " + std::string(type) + " as " + std::string(as) + " for " +
                      std::string(path));
      }
    }
  }
  for (const auto path : paths) all.push_back("config: number 1 does not fit " + std::string(path) + " (0 to 1)");
  for (const std::string_view key :
       {"workers", "intakeLimit", "intakeBytes", "mqtt.maxPayloadBytes", "mqtt.maxQueuedBytes"}) {
    all.push_back("config: " + std::string(key) + " 1 is out of range 1 to 1");
  }
  return all;
}

// The runs of kRun bytes that the loader's own wording holds.
class Wording {
 public:
  Wording() {
    for (const auto& sentence : sentences()) text_ += normalise(sentence) + '\n';
    for (std::size_t i = 0; i + kRun <= text_.size(); ++i) runs_.insert(std::string_view(text_).substr(i, kRun));
  }
  bool holds(std::string_view run) const { return runs_.contains(run); }

 private:
  std::string text_;
  std::unordered_set<std::string_view> runs_;  // views into text_
};

const Wording& wording() {
  static const Wording instance;
  return instance;
}

void checkErrorQuotesNothing(std::string_view input, const std::string& error) {
  // A key the loader does not know is named: a key is no value, and the
  // operator must see which one is misspelt.
  if (error.starts_with("config: unknown key ")) return;
  const std::string said = normalise(error);
  const std::string file = normalise(input);
  for (std::size_t i = 0; i + kRun <= said.size(); ++i) {
    const std::string_view run = std::string_view(said).substr(i, kRun);
    if (wording().holds(run)) continue;
    check(file.find(run) == std::string::npos);
  }
}

void checkDefaults(const Config& cfg) {
  check(!cfg.Mqtt.Host.empty() && cfg.Mqtt.Port != 0 && !cfg.Mqtt.Username.empty() && !cfg.Db.Username.empty());
  check(cfg.Workers >= 1 && cfg.Workers <= kMaxWorkers);
  if (cfg.Metrics.Enabled) check(!cfg.Metrics.Address.empty() && cfg.Metrics.Port != 0);
  Config again = cfg;
  ApplyDefaults(again);
  check(Describe(again) == Describe(cfg) && again.Mqtt.Password == cfg.Mqtt.Password &&
        again.Mail.Password == cfg.Mail.Password && again.Db.Password == cfg.Db.Password);
}

void checkDescriptionHidesPasswords(const Config& cfg) {
  Config other = cfg;
  for (std::string* secret : {&other.Mqtt.Password, &other.Mail.Password, &other.Db.Password}) {
    if (!secret->empty()) *secret = "x";
  }
  check(Describe(other) == Describe(cfg));
}

}  // namespace
}  // namespace tarnvale::config

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)tarnvale::config::wording();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnvale::config;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const bool wellFormed = nlohmann::json::accept(input);
  check(describeSyntaxError(input).empty() == wellFormed);

  Config cfg;
  if (auto err = Decode(input, cfg)) {
    checkErrorQuotesNothing(input, err->text());
    return 0;
  }
  check(wellFormed);
  ApplyDefaults(cfg);
  checkDefaults(cfg);
  checkDescriptionHidesPasswords(cfg);
  return 0;
}
