/*
 * Assembles a mail as one string: headers, an empty line, then the body passed through
 * toCrlfLines. Only the body's line ends are converted, so addresses and subject must arrive
 * without line breaks.
 */
#include "mail/message.h"

namespace tarnvale::mail {

std::string toCrlfLines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16 + 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      out.append("\r\n");
      // Skips the LF of a pair just written: "a\r\nb" stays four bytes, while "\r\r\n" becomes two
      // line ends.
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.append("\r\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string buildMessage(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                         std::string_view body) {
  std::string message;
  message.append("From: ").append(from);
  message.append("\r\nTo: ");
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i > 0) message.push_back(';');
    message.append(to[i]);
  }
  message.append("\r\nSubject: ").append(subject);
  message.append("\r\nContent-Type: text/plain; charset=UTF-8");
  message.append("\r\n\r\n");
  message.append(toCrlfLines(body));
  return message;
}

}  // namespace tarnvale::mail
