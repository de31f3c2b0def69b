/*
 * Reads a spool directory from a remembered position. mark() stores the highest mail number and
 * the size of the transcript; the readers start there on each call without moving on, so a
 * repeated call returns the earlier items again along with newer ones. Without a mark(),
 * everything in the directory counts as new.
 */
#include "support/mail_spool.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace tarnvale::testing {
namespace {
namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number of an "NNNN.eml" name, or 0.
int mailNumber(const std::string& name) {
  const auto dot = name.find('.');
  // Only the exact ending counts: "0007.eml" gives 7, while "0007.json" and "transcript.log" give
  // 0, which cannot raise the maximum in highestNumber().
  if (dot == 0 || dot == std::string::npos || name.substr(dot) != ".eml") return 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
  }
  return std::stoi(name.substr(0, dot));
}

int highestNumber(const std::string& dir) {
  int highest = 0;
  std::error_code ec;
  // With the error_code overload a directory that cannot be opened yields an empty range, so the
  // result is 0 instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    highest = std::max(highest, mailNumber(entry.path().filename().string()));
  }
  return highest;
}
}  // namespace

MailSpool::MailSpool(std::string dir) : dir_(std::move(dir)) {}

void MailSpool::mark() {
  lastNumber_ = highestNumber(dir_);
  std::error_code ec;
  const auto size = fs::file_size(fs::path(dir_) / "transcript.log", ec);
  transcriptOffset_ = ec ? 0 : static_cast<std::size_t>(size);
}

std::vector<SpooledMail> MailSpool::newMails() const {
  std::vector<SpooledMail> mails;
  const int highest = highestNumber(dir_);
  for (int n = lastNumber_ + 1; n <= highest; ++n) {
    char number[16];
    std::snprintf(number, sizeof number, "%04d", n);
    const fs::path eml = fs::path(dir_) / (std::string(number) + ".eml");
    // A gap in the numbering is skipped and does not end the search.
    if (!fs::exists(eml)) continue;
    // The .json must be complete once the .eml exists: a missing one reads as an empty string,
    // which parse() rejects by throwing.
    SpooledMail mail{number, readAll(eml),
                     nlohmann::json::parse(readAll(fs::path(dir_) / (std::string(number) + ".json")))};
    mails.push_back(std::move(mail));
  }
  return mails;
}

std::vector<TranscriptLine> MailSpool::newTranscript() const {
  const std::string all = readAll(fs::path(dir_) / "transcript.log");
  std::vector<TranscriptLine> lines;
  // Also keeps substr() from throwing when the transcript is now shorter than at mark().
  if (transcriptOffset_ >= all.size()) return lines;
  std::istringstream in(all.substr(transcriptOffset_));
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    lines.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return lines;
}

bool MailSpool::awaitSessionsClosed(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::set<std::string> open;
    // Replays the transcript from the mark on each pass. A session that connected before mark() is
    // not waited for; its "*close" erases nothing.
    for (const auto& l : newTranscript()) {
      if (l.text.rfind("*connect", 0) == 0) open.insert(l.session);
      if (l.text == "*close") open.erase(l.session);
    }
    if (open.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> commandsOf(const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> commands;
  for (const auto& l : lines) {
    if (!l.text.empty() && l.text[0] == '*') continue;
    commands.push_back(l.text);
  }
  return commands;
}

int findCommand(const std::vector<std::string>& commands, const std::string& prefix) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    if (commands[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tarnvale::testing
