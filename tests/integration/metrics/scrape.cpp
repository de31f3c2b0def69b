#include "scrape.h"

#include <curl/curl.h>

#include <memory>
#include <sstream>

namespace tarnvale::testing {
namespace {

struct CurlCleanup {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // Any other count makes libcurl abort the transfer with a write error.
  return size * count;
}

}  // namespace

std::optional<HttpReply> fetch(int port, const std::string& path) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  HttpReply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  // Only a failed transfer gives nullopt; a 503 still comes back as a reply with its body.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::optional<std::string> fetchMetrics(int port) {
  auto reply = fetch(port, "/metrics");
  if (!reply || reply->status != 200) return std::nullopt;
  return std::move(reply->body);
}

Samples parseSamples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because label values may contain spaces themselves.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

double sample(const Samples& samples, const std::string& name) {
  const auto it = samples.find(name);
  return it == samples.end() ? 0 : it->second;
}

}  // namespace tarnvale::testing
