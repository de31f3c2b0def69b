#pragma once
// What a handler receives, and the table start-up hands the broker client.
#include <functional>
#include <string>
#include <vector>

namespace tarnvale::mqtt {

struct Message {
  std::string topic;
  std::string payload;
};

using Handler = std::function<void(const Message&)>;

struct Subscription {
  std::string filter;
  int qos;
  Handler handler;
};

}  // namespace tarnvale::mqtt
