#include "mqtt/lanes.h"

#include <functional>
#include <utility>

#include "logging/logger.h"

namespace tarnvale::mqtt {

Lanes::Lane::Lane(const std::vector<Subscription>& table, const Handler& fallback)
    : dispatcher(table, fallback), worker([this] {
        while (auto message = queue.pop()) dispatcher.dispatch(*message);
      }) {}

Lanes::Lanes(std::size_t count, const std::vector<Subscription>& table, Handler fallback) {
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>(table, fallback));
}

Lanes::~Lanes() {
  for (auto& lane : lanes_) lane->queue.close();
  for (auto& lane : lanes_) lane->worker.join();
}

std::size_t Lanes::laneOf(std::string_view topic, std::size_t count) {
  if (count <= 1) return 0;
  std::size_t start = 0;
  for (int level = 0; level < 2; ++level) {
    const auto slash = topic.find('/', start);
    if (slash == std::string_view::npos) return 0;
    start = slash + 1;
  }
  const auto end = topic.find('/', start);
  const std::string_view devId = topic.substr(start, end == std::string_view::npos ? topic.size() - start : end - start);
  return std::hash<std::string_view>{}(devId) % count;
}

void Lanes::deliver(Message message) {
  const std::size_t lane = laneOf(message.topic, lanes_.size());
  lanes_[lane]->queue.push(std::move(message));
}

void Lanes::drain(std::chrono::steady_clock::time_point deadline) {
  for (auto& lane : lanes_) lane->queue.close();
  std::size_t dropped = 0;
  for (auto& lane : lanes_) {
    if (!lane->queue.waitUntilIdle(deadline)) dropped += lane->queue.discard();
  }
  if (dropped > 0) TV_WARN("{} received messages not handled before the stop", dropped);
}

std::size_t Lanes::depth() const {
  std::size_t total = 0;
  for (const auto& lane : lanes_) total += lane->queue.depth();
  return total;
}

}  // namespace tarnvale::mqtt
