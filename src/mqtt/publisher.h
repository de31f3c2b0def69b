#pragma once
// Where handlers and push tasks publish: the broker client, or a recorder in
// tests.
#include <string>

namespace tarnvale::mqtt {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // No before the first successful connection; yes from then on.
  virtual bool hasConnected() const = 0;
  // Hands encoded bytes over without waiting for delivery; false (after an
  // error line naming the topic) when they cannot be sent.
  virtual bool publish(const std::string& topic, int qos, bool retained, const std::string& bytes) = 0;
};

}  // namespace tarnvale::mqtt
