#pragma once
// The policy files a push can send: their keys, document names and topics.
#include <string>
#include <string_view>

#include "protocol/topic.h"

namespace tarnvale::handlers {

// One file kind: its key, document name and push topic builder.
struct FileKind {
  std::string_view key;
  std::string_view documentName;
  protocol::TopicBuilder builder;
};

// The fixed table of the three file kinds ("fib", "nat", "firewall"); null
// for any other key.
const FileKind* fileSyncs(std::string_view key);

}  // namespace tarnvale::handlers
