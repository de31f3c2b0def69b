#pragma once
// The real service binary against the local stack, shared by one test
// suite, with a device on the broker and the database and mail spool at hand.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/device_rows.h"
#include "support/mail_spool.h"
#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_device.h"

namespace tarnvale::testing {

using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // Log written since this test began.
  std::string newLog() const;
  // Waits until the log since this test began holds `needle` `count` times.
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout = 20s, int count = 1) const;

  // Registers a device row with documents (JSON texts, or NULL when empty)
  // and digests that match them.
  void addDevice(const std::string& devId, const std::string& applyFrom, const std::string& fib = "{\"routes\":[]}",
                 const std::string& nat = "{}", const std::string& firewall = "{\"rules\":[1]}");
  void addBootRow(const std::string& devId, const std::string& uuidText);
  std::string column(const std::string& devId, const std::string& name) { return deviceColumn(*db_, devId, name); }

  static std::string bootPayload(const std::string& uuid, const std::string& cmd);

  // Top-level keys added to the service's configuration file, such as
  // R"("history":{"keepDays":30})"; set by a suite before its set-up.
  static inline std::string extraConfig_;
  static inline std::unique_ptr<Process> service_;
  static inline std::unique_ptr<TestDevice> device_;
  static inline std::unique_ptr<MariadbAdmin> db_;
  static inline std::unique_ptr<MailSpool> mail_;
  std::size_t logMark_ = 0;
};

}  // namespace tarnvale::testing
