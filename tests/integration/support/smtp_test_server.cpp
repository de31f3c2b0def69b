/*
 * Runs an SMTP server script under python3 as a child Process for one test. The constructor makes
 * a temporary directory, picks a port, starts the program with both and returns once the ready
 * file exists. That file and the spool share the directory, which the destructor removes after the
 * server has ended.
 */
#include "support/smtp_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

namespace tarnvale::testing {

unsigned freeLocalPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which port it took.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot pick a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

SmtpTestServer::SmtpTestServer(Options options) {
  char tmpl[] = "/tmp/tarnvale-smtp-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = freeLocalPort();
  const std::string ready = dir_ + "/ready";
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   options.program.empty() ? env("TARNVALE_SMTP_SERVER") : options.program,
                                   "--port",
                                   std::to_string(port_),
                                   "--cert",
                                   options.cert.empty() ? env("TARNVALE_TEST_SMTP_CERT") : options.cert,
                                   "--key",
                                   options.key.empty() ? env("TARNVALE_TEST_SMTP_KEY") : options.key,
                                   "--ready-file",
                                   ready,
                                   "--spool",
                                   dir_};
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  process_ = std::make_unique<Process>(argv);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(ready)) {
    // Checked in each round, so that a server that fails at start-up is reported at once with its
    // standard error, not after 30 seconds.
    if (!process_->running()) throw std::runtime_error("SMTP test server ended: " + process_->stderrText());
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("SMTP test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SmtpTestServer::~SmtpTestServer() {
  // SIGTERM gives the server up to 10 seconds to end by itself before the Process destructor kills
  // it.
  process_->signal(SIGTERM);
  process_->waitExit(std::chrono::seconds(10));
  process_.reset();  // kills it if it is still there
  // With an error code, remove_all reports a failed removal in ec instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace tarnvale::testing
