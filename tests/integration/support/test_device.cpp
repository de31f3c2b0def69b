/*
 * Wraps a broker client whose message list keeps growing and uses a start index to hide what came
 * before the last clear. Waits and reads both look from that index onward, so tests can share one
 * connection.
 */
#include "support/test_device.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace tarnvale::testing {

TestDevice::TestDevice(const std::string& clientId, const std::vector<std::string>& filters)
    : client_(MqttTestClient::deviceAccount(clientId)) {
  for (const auto& filter : filters) client_.subscribe(filter, 2);
}

void TestDevice::publish(const std::string& topic, const std::string& payload, int qos) {
  client_.publish(topic, payload, qos);
}

// Filters twice: inside the wait to count, then on a new snapshot for the result, which may hold
// more than `count` messages.
std::vector<ReceivedMessage> TestDevice::waitFor(const std::function<bool(const ReceivedMessage&)>& match,
                                                 std::size_t count, std::chrono::milliseconds timeout) {
  const auto matching = [&](const std::vector<ReceivedMessage>& all) {
    std::vector<ReceivedMessage> out;
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(start_, all.size())), all.end(),
                 std::back_inserter(out), match);
    return out;
  };
  client_.waitUntil([&](const std::vector<ReceivedMessage>& all) { return matching(all).size() >= count; }, timeout);
  return matching(client_.received());
}

std::vector<ReceivedMessage> TestDevice::waitForTopic(const std::string& topic, std::size_t count,
                                                      std::chrono::milliseconds timeout) {
  return waitFor([&topic](const ReceivedMessage& m) { return m.topic == topic; }, count, timeout);
}

std::vector<ReceivedMessage> TestDevice::received(std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  auto all = client_.received();
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(start_, all.size())));
  return all;
}

// Moves the index and deletes nothing: after five messages start_ is 5, and the sixth is the first
// one returned.
void TestDevice::clear() { start_ = client_.receivedCount(); }

}  // namespace tarnvale::testing
