/*
 * Opens a listening socket, hands it to libmicrohttpd and answers each request with text built on
 * the spot. start() keeps a fixed order: bind, build the exporter, block signals, start the health
 * check, start the daemon, restore the mask. From then on the library's connection threads call
 * handleRequest(), which picks a route and passes a finished body to respond(). Those threads
 * share the exporter and read its options, health check and metrics, so these are in place before
 * the daemon starts.
 */
#include "metrics/exporter.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "metrics/text_format.h"

namespace tarnvale::metrics {
namespace {

constexpr std::string_view kPath = "/metrics";
constexpr std::string_view kHealthPath = "/healthz";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// This and the timeout go through the library's variadic option list, which reads both as unsigned
// int; another width would be misread there.
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kIdleTimeoutSeconds = 10;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a socket unless it was handed on.
struct SocketGuard {
  int fd;
  explicit SocketGuard(int f) : fd(f) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor skips the close and the caller owns the descriptor.
  int release() { return std::exchange(fd, -1); }
};

// A bound, listening socket; bound here rather than by the HTTP library so
// that the operator gets the system's reason when the port is taken.
Result<int> listenOn(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return {-1, Error(fmt::format("metrics: address {} is not an IPv4 or IPv6 address", address))};
  }
  const std::string where =
      family == AF_INET6 ? fmt::format("[{}]:{}", address, port) : fmt::format("{}:{}", address, port);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Error(fmt::format("metrics: socket: {}", errnoText(errno)))};
  SocketGuard guard{fd};
  const int on = 1;
  // Lets a restarted service bind while old connections linger in TIME_WAIT;
  // a port another process listens on still fails.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The error text is built before the guard closes the socket, so close() cannot overwrite the
  // errno it reports.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return {-1, Error(fmt::format("metrics: listen {}: {}", where, errnoText(errno)))};
  }
  if (::listen(fd, 64) != 0) return {-1, Error(fmt::format("metrics: listen {}: {}", where, errnoText(errno)))};
  return {guard.release(), std::nullopt};
}

// Asks the kernel rather than repeating the requested number: with port 0, bind picks a free one.
// Gives 0 when the query fails.
std::uint16_t boundPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

MHD_Result respond(MHD_Connection* connection, unsigned status, const std::string& body, std::string_view type) {
  // The library copies the body, because the caller's string may be gone before the response is
  // sent.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Queuing took a reference of its own; this drops the one from creation, which would otherwise
  // leak on each request.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

std::string healthBody(const Health& health) {
  if (health.ok) return "ok\n";
  // One line, whatever the reason's text holds.
  std::string line = health.reason.empty() ? std::string("unhealthy") : health.reason;
  // Each line-break character becomes one space, so "\r\n" inside a reason turns into two spaces.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line + "\n";
}

// Escapes the label value as the Prometheus text format demands: a version of 1.0"b is written
// 1.0\"b, and a line break becomes a backslash and an n. Unescaped, either would break the series
// line for a scraper. An empty version gives no series.
std::string buildInfoText(const std::string& version) {
  if (version.empty()) return {};
  std::string escaped;
  for (const char c : version) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return fmt::format(
      "# HELP tarnvale_build_info The running build; always 1.\n# TYPE tarnvale_build_info gauge\n"
      "tarnvale_build_info{{version=\"{}\"}} 1\n",
      escaped);
}

MHD_Result Exporter::handleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                   const char* /*version*/, const char* /*uploadData*/, size_t* /*uploadSize*/,
                                   void** /*state*/) {
  const auto& exporter = *static_cast<const Exporter*>(cls);
  const auto& options = exporter.options_;
  const std::string_view path(url);
  const std::string_view m(method);
  // The path is judged before the method: POST to an unknown path gets 404, POST to /metrics gets
  // 405.
  if (path != kPath && path != kHealthPath) return respond(connection, MHD_HTTP_NOT_FOUND, "not found\n", kPlain);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", kPlain);
  }
  if (path == kHealthPath) {
    // May block this connection's thread for up to healthBound. Without a configured check, a
    // default Health answers ok.
    const Health health = exporter.health_ ? exporter.health_->check() : Health{};
    return respond(connection, health.ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, healthBody(health), kPlain);
  }
  return respond(connection, MHD_HTTP_OK, renderText(exporter.metrics_.snapshot()) + buildInfoText(options.version),
                 kTextContentType);
}

Result<std::unique_ptr<Exporter>> Exporter::start(const Metrics& metrics, Clock& clock, const std::string& address,
                                                  std::uint16_t port, EndpointOptions options) {
  auto listening = listenOn(address, port);
  if (listening.error) return {nullptr, listening.error};
  const int fd = listening.value;
  // The callback gets this object's raw address; moving the unique_ptr to the caller leaves the
  // object where it is.
  std::unique_ptr<Exporter> exporter(new Exporter(metrics, std::move(options)));
  // The library's threads and the health check's must take no process
  // signals: the stop signals are for the main thread alone.
  sigset_t all;
  sigset_t previous;
  // New threads inherit the mask of the thread that creates them, so it must be full before the
  // health check and the daemon start. It is put back whether or not the daemon started.
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  if (exporter->options_.health) {
    exporter->health_ =
        std::make_unique<BoundedHealthCheck>(exporter->options_.health, exporter->options_.healthBound, clock);
  }
  // A thread per connection: a health request waiting for its check never
  // holds up a scrape.
  MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL,
                                        0, nullptr, nullptr, &Exporter::handleRequest, exporter.get(),
                                        MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                                        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_END);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (daemon == nullptr) {
    ::close(fd);
    return {nullptr, Error(fmt::format("metrics: cannot start the HTTP server on {}:{}", address, port))};
  }
  exporter->daemon_.reset(daemon);
  // Requests may already be served by now; handleRequest() reads neither daemon_ nor port_, so
  // both can be set after the threads start.
  exporter->port_ = boundPort(fd);
  return {std::move(exporter), std::nullopt};
}

}  // namespace tarnvale::metrics
