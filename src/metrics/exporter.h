#pragma once
// The HTTP endpoint that serves GET /metrics and GET /healthz from the
// HTTP library's threads, one per connection. A scrape only reads atomic
// counters; a health request asks the check the service hands in, for a
// bounded time.
#include <microhttpd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "metrics/bounded_check.h"
#include "metrics/health.h"
#include "metrics/metrics.h"

namespace tarnvale::metrics {

struct DaemonStop {
  void operator()(MHD_Daemon* d) const noexcept { MHD_stop_daemon(d); }
};
using DaemonHandle = std::unique_ptr<MHD_Daemon, DaemonStop>;

// What the endpoint tells beside the counters.
struct EndpointOptions {
  std::string version;  // tarnvale_build_info{version="..."} 1; none when empty
  HealthCheck health;   // none: /healthz always answers ok
  // How long a health request waits for the check before it answers
  // unhealthy.
  std::chrono::milliseconds healthBound = std::chrono::seconds(2);
};

class Exporter {
 public:
  // Listens on `address` (an IPv4 or IPv6 literal) and `port`; an address
  // already in use is an error.
  // Serves `metrics`, which must outlive the exporter. A health request's
  // bound runs on `clock`.
  static Result<std::unique_ptr<Exporter>> start(const Metrics& metrics, Clock& clock, const std::string& address,
                                                 std::uint16_t port, EndpointOptions options = {});
  // Stops the listener: no request is being answered once it returns.
  ~Exporter() = default;

  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Exporter(const Metrics& metrics, EndpointOptions options) : metrics_(metrics), options_(std::move(options)) {}
  // The library's request callback; `cls` is the exporter.
  static MHD_Result handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                  const char* version, const char* uploadData, size_t* uploadSize, void** state);

  const Metrics& metrics_;
  EndpointOptions options_;                     // read by the library's threads; set before they start
  std::unique_ptr<BoundedHealthCheck> health_;  // none without a check
  DaemonHandle daemon_;                         // declared last: stopped before the check and options go
  std::uint16_t port_ = 0;
};

// The body of GET /healthz for a check's answer: "ok", or the generic reason
// in one line (never the detail).
std::string healthBody(const Health& health);

// The build-info series in the text format.
std::string buildInfoText(const std::string& version);

}  // namespace tarnvale::metrics
