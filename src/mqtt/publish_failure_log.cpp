/*
 * Logs a failed publication with its topic when the token is a delivery token that still has its
 * message, and with the return code alone otherwise.
 */
#include "mqtt/publish_failure_log.h"

#include "logging/logger.h"

namespace tarnvale::mqtt {

void PublishFailureLog::on_failure(const ::mqtt::token& token) {
  const auto* delivery = dynamic_cast<const ::mqtt::delivery_token*>(&token);
  const auto message = delivery != nullptr ? delivery->get_message() : nullptr;
  if (message) {
    TV_ERROR("publish on {} failed: error {}", message->get_topic(), token.get_return_code());
  } else {
    TV_ERROR("publish failed: error {}", token.get_return_code());
  }
}

}  // namespace tarnvale::mqtt
