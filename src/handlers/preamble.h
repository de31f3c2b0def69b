#pragma once
// How every handler starts: the entry line, the parts of the topic the
// handler needs (taken apart when the message arrived), and for JSON
// messages the decode and the check of "cmd". The lines are written as the
// calling handler's own, so that they name it.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/caller.h"
#include "logging/go_quote.h"
#include "logging/logger.h"
#include "mqtt/outcome.h"
#include "mqtt/subscription.h"
#include "protocol/codec.h"
#include "protocol/topic.h"

namespace tarnvale::handlers {

// A device topic's parts, as the handlers keep them.
struct DeviceTopic {
  protocol::TopicIdentity from;  // area, role, device id
  std::string device;            // "area/role segment/device id": where replies go
};

DeviceTopic deviceTopicOf(const mqtt::Message& message);

// What the entry line shows: reports are large, so some show the topic only.
enum class Entry { TopicAndPayload, TopicOnly };

// Writes the entry line of `message` as `site`.
void logEntry(const mqtt::Message& message, Entry entry, const logging::CallSite& site);

// What a handler returns when receive() turned the message down.
inline const mqtt::Outcome kUnreadable = mqtt::Outcome::refused("does not decode or names another command");

template <class Record>
struct Incoming {
  DeviceTopic topic;
  Record record;
};

// The entry line, the decode and the "cmd" check: the message's record, or
// nothing after an error line when it does not decode or carries another
// command.
template <class Record>
std::optional<Incoming<Record>> receive(const mqtt::Message& message, std::initializer_list<std::string_view> commands,
                                        Entry entry = Entry::TopicAndPayload,
                                        const logging::CallSite& site = logging::CallSite::here()) {
  logEntry(message, entry, site);
  Record record;
  if (auto err = protocol::Unmarshal(message.payload, record)) {
    logging::logAs(site, logging::Level::Error, err->text());
    return std::nullopt;
  }
  bool known = false;
  for (const auto command : commands) known = known || record.Cmd == command;
  if (!known) {
    logging::logAs(site, logging::Level::Error, "invalid cmd " + logging::goQuote(record.Cmd));
    return std::nullopt;
  }
  return Incoming<Record>{deviceTopicOf(message), std::move(record)};
}

}  // namespace tarnvale::handlers
