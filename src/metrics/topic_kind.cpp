/*
 * Finds a topic's counter slot by parsing its text first.
 */
#include "metrics/topic_kind.h"

namespace tarnvale::metrics {

std::size_t topicKindIndex(std::string_view topic) { return protocol::indexOf(protocol::parseTopic(topic).kind); }

}  // namespace tarnvale::metrics
