#pragma once
// What is wrong with a configuration file that is not well-formed JSON, told
// without its text: the file holds passwords, and the parser's own message
// quotes the text around the error.
#include <string>
#include <string_view>

namespace tarnvale::config {

// "line 3, column 27: syntax error while parsing value - invalid string:
// forbidden character after backslash" for a document the JSON parser
// refuses; empty for one it accepts.
std::string describeSyntaxError(std::string_view json);

}  // namespace tarnvale::config
