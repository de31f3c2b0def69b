#pragma once
// Completion listener for publications: the service never waits for
// delivery, so a publication the client gives up on is logged here rather
// than lost without a trace.
#include "mqtt/paho.h"

namespace tarnvale::mqtt {

class PublishFailureLog : public ::mqtt::iaction_listener {
 public:
  // Runs on a client library thread.
  void on_failure(const ::mqtt::token& token) override;
  void on_success(const ::mqtt::token&) override {}
};

}  // namespace tarnvale::mqtt
