/*
 * Builds the broker's address texts from host and port, without checking or escaping the host.
 */
#include "mqtt/client_settings.h"

#include <fmt/format.h>

namespace tarnvale::mqtt {

std::string brokerUrl(const ClientSettings& s) { return fmt::format("tcp://{}:{}", s.host, s.port); }

std::string brokerHostPort(const ClientSettings& s) { return fmt::format("{}:{}", s.host, s.port); }

}  // namespace tarnvale::mqtt
