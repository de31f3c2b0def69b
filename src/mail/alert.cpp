#include "mail/alert.h"

#include <chrono>

#include "config/builtin.h"
#include "logging/logger.h"
#include "mail/alert_text.h"
#include "mail/sender.h"
#include "metrics/metrics.h"
#include "protocol/topic.h"

namespace tarnvale::mail {

const std::vector<std::string>& alertRecipients() { return config::alertRecipients(); }

MaybeError sendMail(std::string_view topic, std::string_view /*cmd*/, std::string_view subjectFormat,
                    std::string_view body) {
  metrics::mailQueued();
  if (!isValidSubjectFormat(subjectFormat)) {
    metrics::mailFailed();
    return Error("wrong subject format");
  }
  const protocol::TopicIdentity id = protocol::getAreaRoleDevIdFromTopic(topic);
  const std::string subject = composeSubject(subjectFormat, id.area, id.devId);
  const std::string fullBody = composeBody(body, localTimestamp(std::chrono::system_clock::now()));
  if (MaybeError err = Send(alertRecipients(), subject, fullBody)) {
    metrics::mailFailed();
    return err;
  }
  metrics::mailSent();
  TV_DEBUG("{} send mail successfully", topic);
  return std::nullopt;
}

}  // namespace tarnvale::mail
