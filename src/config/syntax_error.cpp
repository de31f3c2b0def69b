#include "config/syntax_error.h"

#include <fmt/format.h>

#include <cstddef>
#include <nlohmann/json.hpp>

namespace tarnvale::config {
namespace {

using Json = nlohmann::json;

// Builds nothing; keeps the first error the parser reports.
class ErrorCatcher final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& error) override {
    failed = true;
    offset = position;
    token = lastToken;
    message = error.what();
    return false;
  }

  bool failed = false;
  std::size_t offset = 0;  // characters read, the offending one included
  std::string token;       // the file's text around the error
  std::string message;
};

void eraseFirst(std::string& text, const std::string& part) {
  if (part.empty()) return;
  if (const auto at = text.find(part); at != std::string::npos) text.erase(at, part.size());
}

// The parser's message without its "[json.exception...]" tag, its position
// and every quotation of the file's text.
std::string kindOf(std::string message, const std::string& token) {
  if (const auto tag = message.find("] "); message.starts_with("[json.exception.") && tag != std::string::npos) {
    message.erase(0, tag + 2);
  }
  if (message.starts_with("parse error")) {
    if (const auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
  }
  eraseFirst(message, "; last read: '" + token + "'");
  eraseFirst(message, " parsing '" + token + "'");  // "number overflow parsing '1e999'"
  return message;
}

}  // namespace

std::string describeSyntaxError(std::string_view json) {
  ErrorCatcher catcher;
  Json::sax_parse(json, &catcher);
  if (!catcher.failed) return {};
  // Line and column as the parser counts them: a line ends at "\n".
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < catcher.offset; ++i) {
    if (i < json.size() && json[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}: {}", line, column, kindOf(catcher.message, catcher.token));
}

}  // namespace tarnvale::config
