#pragma once
// The real service binary against the local stack, started afresh for each
// fault test (a test may kill it), with a device on the broker and the
// database and mail spool at hand.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/device_rows.h"
#include "support/mail_spool.h"
#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_device.h"

namespace tarnvale::testing {

using namespace std::chrono_literals;

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the service at `logLevel` and waits until it answers a boot.
  void startService(int logLevel = 4);
  // A device client subscribed to every reply and command of the service.
  static std::unique_ptr<TestDevice> connectDevice(const std::string& clientId);

  // Registers devices with documents and matching digests (one statement).
  void addDevices(const std::vector<std::string>& ids, const std::string& applyFrom = "cloud");
  std::string column(const std::string& devId, const std::string& name) { return deviceColumn(*db_, devId, name); }

  static std::string bootPayload(const std::string& uuid);
  static std::string uuidOf(int n);

  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout, int count = 1) const;
  // The service's resident memory (VmRSS) in kB.
  long residentKb() const;
  // Boots `devId` with a fresh UUID and returns the reply's code, or -1 when
  // no reply came within `timeout`.
  int bootCode(const std::string& devId, std::chrono::milliseconds timeout = 30s);

  std::unique_ptr<Process> service_;
  std::unique_ptr<TestDevice> device_;
  std::unique_ptr<MariadbAdmin> db_;
  std::unique_ptr<MailSpool> mail_;
  int bootSerial_ = 900000;
};

// The text of each line of `log` that starts with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix);

}  // namespace tarnvale::testing
