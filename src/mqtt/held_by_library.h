#pragma once
// The incoming QoS 2 messages the client library holds between their
// PUBLISH, which it acknowledges at once, and the broker's release, on
// which it hands them over. mosquitto 2.0 sends a client its next message
// as soon as the previous one is acknowledged, and the releases queue
// behind the publishes, so under a backlog the library can take in
// hundreds of megabytes that the intake never saw. The library tells of a
// received PUBLISH only in a debug line of its log: this tally reads those
// lines, so that the intake can count what the library holds. A line it
// cannot read leaves the tally as it was: the intake then counts what it
// counted before.
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarnvale::mqtt {

// A received QoS 2 PUBLISH as the library's debug line describes it:
// "Client ID received PUBLISH (d0, q2, r0, m7, 'topic', ... (N bytes))".
struct HeldPublish {
  int mid = 0;
  std::size_t bytes = 0;
};
std::optional<HeldPublish> receivedQos2Publish(std::string_view logLine);

// Used on the network thread only, like the library's callbacks.
class HeldByLibrary {
 public:
  // A line of the library's log.
  void logged(std::string_view line);
  // The library handed message `mid` over.
  void delivered(int mid);
  // A fresh library handle holds nothing.
  void clear();
  std::size_t bytes() const { return bytes_; }

 private:
  std::unordered_map<int, std::size_t> byMid_;  // a message sent again replaces its entry
  std::size_t bytes_ = 0;
};

}  // namespace tarnvale::mqtt
