#pragma once
// Helpers for tests that decode messages: the decode wrapper's own log lines
// are silenced unless a test looks at them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "logging/logger.h"
#include "protocol/unmarshal.h"

namespace tarnvale::protocol {

class QuietLog : public ::testing::Test {
 protected:
  void SetUp() override { logging::processLogger().setLevel(0); }
  void TearDown() override { logging::processLogger().setLevel(4); }
};

// Decodes a payload that must decode.
template <class Record>
Record decoded(std::string_view payload) {
  Record record;
  const MaybeError err = Unmarshal(payload, record);
  EXPECT_FALSE(err) << err->text();
  return record;
}

// The error text of a payload that must fail.
template <class Record>
std::string decodeError(std::string_view payload) {
  Record record;
  const MaybeError err = Unmarshal(payload, record);
  return err ? err->text() : "(no error)";
}

}  // namespace tarnvale::protocol
