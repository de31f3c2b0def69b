/*
 * Runs one thread that pops and dispatches until the queue is closed and empty; the destructor
 * closes first, since join would otherwise wait forever.
 */
#include "mqtt/delivery_worker.h"

#include <utility>

namespace tarnvale::mqtt {

DeliveryWorker::DeliveryWorker(const std::vector<Subscription>& table, Handler fallback)
    : dispatcher_(table, std::move(fallback)), thread_([this] {
        while (auto message = queue_.pop()) dispatcher_.dispatch(*message);
      }) {}

DeliveryWorker::~DeliveryWorker() {
  queue_.close();
  thread_.join();
}

}  // namespace tarnvale::mqtt
