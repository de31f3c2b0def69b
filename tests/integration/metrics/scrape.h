#pragma once
// Reads the service's metrics endpoint and parses the text format into
// sample name (with labels) -> value.
#include <map>
#include <optional>
#include <string>

namespace tarnvale::testing {

using Samples = std::map<std::string, double>;

// The body of GET http://127.0.0.1:PORT/metrics, or nullopt when nothing
// answered with 200.
std::optional<std::string> fetchMetrics(int port);
// Status and body of GET http://127.0.0.1:PORT<path>, or nullopt when
// nothing answered.
struct HttpReply {
  long status = 0;
  std::string body;
};
std::optional<HttpReply> fetch(int port, const std::string& path);

Samples parseSamples(const std::string& text);
// A sample's value; 0 when absent.
double sample(const Samples& samples, const std::string& name);

}  // namespace tarnvale::testing
