#pragma once
// The HTTP endpoint that serves GET /metrics from the service's own thread
// of the HTTP library. A scrape only reads atomic counters.
#include <microhttpd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "metrics/metrics.h"

namespace tarnvale::metrics {

struct DaemonStop {
  void operator()(MHD_Daemon* d) const noexcept { MHD_stop_daemon(d); }
};
using DaemonHandle = std::unique_ptr<MHD_Daemon, DaemonStop>;

class Exporter {
 public:
  // Listens on `address` (an IPv4 or IPv6 literal) and `port`; an address
  // already in use is an error.
  // Serves `metrics`, which must outlive the exporter.
  static Result<std::unique_ptr<Exporter>> start(const Metrics& metrics, const std::string& address,
                                                 std::uint16_t port);

  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Exporter(DaemonHandle daemon, std::uint16_t port) : daemon_(std::move(daemon)), port_(port) {}
  DaemonHandle daemon_;
  std::uint16_t port_;
};

}  // namespace tarnvale::metrics
