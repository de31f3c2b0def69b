#pragma once
// Reads what an SMTP server of the local stack wrote to its spool directory:
// NNNN.eml (the DATA bytes as received, dot-stuffing undone) with NNNN.json
// (envelope, authenticated user) per accepted mail, and transcript.log, one
// "<session> <command line>" per line with AUTH arguments replaced by "***".
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnvale::testing {

struct SpooledMail {
  std::string number;       // "0001"
  std::string raw;          // DATA bytes
  nlohmann::json envelope;  // mail_from, rcpt_tos, auth_user, auth_mechanism, ...
};

struct TranscriptLine {
  std::string session;
  std::string text;  // "EHLO localhost", "*connect 127.0.0.1:4242", "*close", ...
};

class MailSpool {
 public:
  explicit MailSpool(std::string dir);

  // Remembers what the spool holds now; the readers below return only what
  // arrives afterwards.
  void mark();

  std::vector<SpooledMail> newMails() const;
  std::vector<TranscriptLine> newTranscript() const;
  // Waits until every session seen since mark() has closed, so that no
  // command is still on its way; false if one is still open at the deadline.
  bool awaitSessionsClosed(std::chrono::milliseconds timeout) const;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  int lastNumber_ = 0;
  std::size_t transcriptOffset_ = 0;
};

// The command texts of a transcript, in order, without "*connect"/"*close".
std::vector<std::string> commandsOf(const std::vector<TranscriptLine>& lines);

// Index of the first text that starts with `prefix`, or -1.
int findCommand(const std::vector<std::string>& commands, const std::string& prefix);

}  // namespace tarnvale::testing
