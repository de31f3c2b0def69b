#pragma once
// The mail text the sender hands to the server: four header lines, an empty
// line, the body.
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::mail {

// "From: ", "\r\nTo: " (recipients joined with ";"), "\r\nSubject: ",
// "\r\nContent-Type: text/plain; charset=UTF-8", "\r\n\r\n", then the body
// with its line ends made CR LF. The subject is written as given (raw UTF-8).
std::string buildMessage(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                         std::string_view body);

// CR LF stays; a bare LF and a bare CR each become CR LF. SMTP allows CR and
// LF on the wire only as a pair, and a lone CR next to a dot is how a crafted
// body could end the data early at a server that reads it as a line end.
std::string toCrlfLines(std::string_view body);

}  // namespace tarnvale::mail
