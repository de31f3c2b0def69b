/*
 * Composes an alert's subject and body and hands them to the sender, passing any error back to the
 * caller.
 */
#include "mail/alert.h"

#include <chrono>
#include <utility>

#include "logging/logger.h"
#include "mail/alert_text.h"
#include "mail/sender.h"
#include "protocol/topic_kind.h"

namespace tarnvale::mail {

std::string alertSubject(std::string_view subjectFormat, std::string_view topic) {
  const protocol::TopicView from(topic);
  return composeSubject(subjectFormat, from.area(), from.devId());
}

MaybeError sendMail(const Sender& sender, std::string_view topic, std::string_view /*cmd*/,
                    std::string_view subjectFormat, std::string_view body, Clock::wall_time_point raisedAt,
                    std::stop_token stop, std::uint64_t suppressed) {
  // Checked before anything is composed, because alertSubject needs a valid format.
  if (!isValidSubjectFormat(subjectFormat)) return Error("wrong subject format");
  const std::string subject = alertSubject(subjectFormat, topic);
  const std::string fullBody = composeBody(body, localTimestamp(raisedAt), suppressed);
  // A set MaybeError means failure, so the success line below is reached only when the sender
  // returned none. The stop token goes along to the sender.
  if (MaybeError err = sender.Send(sender.recipients(), subject, fullBody, std::move(stop))) return err;
  TV_DEBUG("{} send mail successfully", topic);
  return std::nullopt;
}

}  // namespace tarnvale::mail
