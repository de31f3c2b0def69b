#pragma once
// An extra SMTP server for one test: scripts/smtp-server.py (or another
// program taking its --port, --cert, --key, --ready-file and --spool options)
// on a free port of 127.0.0.1, with its own spool directory, stopped with the
// object.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tarnvale::testing {

class SmtpTestServer {
 public:
  struct Options {
    std::string cert{};                // default: the stack's certificate (TARNVALE_TEST_SMTP_CERT)
    std::string key{};                 // default: TARNVALE_TEST_SMTP_KEY
    std::vector<std::string> extra{};  // further options, e.g. {"--no-auth"}
    std::string program{};             // default: TARNVALE_SMTP_SERVER
  };

  // Starts the server and waits until it listens; throws if it does not.
  explicit SmtpTestServer(Options options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  unsigned port() const { return port_; }
  // The server's own spool directory, fresh for it.
  const std::string& spoolDir() const { return dir_; }

 private:
  unsigned port_ = 0;
  std::string dir_;
  std::unique_ptr<Process> process_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
unsigned freeLocalPort();

}  // namespace tarnvale::testing
