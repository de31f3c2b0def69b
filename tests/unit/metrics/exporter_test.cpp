/*
 * Runs the metrics Exporter on a loopback port and queries it over real HTTP with libcurl. The
 * Exporting fixture starts one exporter on its own Metrics, and request sends one call and returns
 * status, content type and body. Tests that need a health check, a version or another address
 * start their own exporter with EndpointOptions. An exporter reads its Metrics and calls the
 * health check while it runs, so whatever those refer to has to outlive it.
 */
#include "metrics/exporter.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/metrics.h"

namespace tarnvale::metrics {
namespace {

struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
};

struct CurlCleanup {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

// Write callback for libcurl, which may deliver a body in several pieces, hence the append.
// Returning a number other than the bytes offered would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Reply request(std::uint16_t port, const std::string& path, const char* method = "GET") {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  Reply reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method);
  // CUSTOMREQUEST changes just the word sent. Without NOBODY, libcurl would wait for a body that
  // the answer to a HEAD request does not have.
  if (std::string(method) == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  // Bounds a request to an exporter that does not answer, so the test fails instead of hanging.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  const CURLcode code = curl_easy_perform(curl.get());
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  // The string belongs to the curl handle and is null when the answer has no Content-Type, so it
  // is checked and copied before the handle goes.
  const char* type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
  if (type != nullptr) reply.contentType = type;
  return reply;
}

class Exporting : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests can run side by side; port() tells which
    // one it was.
    auto started = Exporter::start(metrics_, systemClock(), "127.0.0.1", 0);
    ASSERT_FALSE(started.error.has_value()) << started.error->text();
    exporter_ = std::move(started.value);
    ASSERT_NE(exporter_->port(), 0);
  }
  // Declared before the exporter so that it is destroyed after it: members go in reverse order,
  // and the exporter reads these counts while it runs.
  Metrics metrics_;
  std::unique_ptr<Exporter> exporter_;
};

TEST_F(Exporting, MetricsPathAnswersWithTheTextFormat) {
  metrics_.bootReplied(1);
  const Reply reply = request(exporter_->port(), "/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The leading line feed ties the match to the start of a line, and the trailing one makes the
  // value exactly 1, not the beginning of 10.
  EXPECT_NE(reply.body.find("\ntarnvale_boot_replies_total{code=\"1\"} 1\n"), std::string::npos) << reply.body;
  // Counted after the first scrape, to show that the text is made anew for each request.
  metrics_.bootReplied(1);
  EXPECT_NE(request(exporter_->port(), "/metrics").body.find("\ntarnvale_boot_replies_total{code=\"1\"} 2\n"),
            std::string::npos);
}

// Paths have to match exactly, so a trailing slash gives 404. A known path with a wrong method
// gives 405, and HEAD is accepted wherever GET is.
TEST_F(Exporting, OtherPathsAndMethodsAreRefused) {
  struct Case {
    const char* path;
    const char* method;
    long status;
  };
  const Case cases[] = {
      {"/", "GET", 404},         {"/metrics/", "GET", 404},   {"/metricsx", "GET", 404},
      {"/metrics", "POST", 405}, {"/metrics", "DELETE", 405}, {"/metrics", "HEAD", 200},
      {"/healthz", "POST", 405}, {"/healthz/", "GET", 404},   {"/healthz", "HEAD", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(request(exporter_->port(), c.path, c.method).status, c.status);
  }
}

TEST_F(Exporting, PortInUseIsAnErrorNamingTheAddress) {
  // The fixture's exporter still holds this port, so the second one cannot listen on it.
  const auto second = Exporter::start(metrics_, systemClock(), "127.0.0.1", exporter_->port());
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.error->text(),
            "metrics: listen 127.0.0.1:" + std::to_string(exporter_->port()) + ": Address already in use");
}

TEST(Exporter, HealthzAnswersWhatTheCheckSays) {
  struct Case {
    std::string_view name;
    Health health;
    long status;
    std::string body;
  };
  // The answer is one line: a line feed inside the reason becomes a space, and an empty reason is
  // replaced by "unhealthy".
  const Case cases[] = {
      {"healthy", {true, ""}, 200, "ok\n"},
      {"broker down", {false, "broker not connected"}, 503, "broker not connected\n"},
      {"reason on two lines", {false, "database: lost\nconnection"}, 503, "database: lost connection\n"},
      {"no reason", {false, ""}, 503, "unhealthy\n"},
  };
  const Metrics metrics;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto started = Exporter::start(metrics, systemClock(), "127.0.0.1", 0, {"", [&] {
                                                                              ++calls;
                                                                              return c.health;
                                                                            }});
    ASSERT_FALSE(started.error.has_value()) << started.error->text();
    const Reply reply = request(started.value->port(), "/healthz");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
    // One request runs the check once.
    EXPECT_EQ(calls, 1);
  }
}

// A check that hangs (a frozen database) holds neither the health request
// past its bound nor a scrape; while it hangs no second run starts, and once
// it ends the next request runs the check again.
TEST(Exporter, AHangingHealthCheckIsBoundedAndRunsOneAtATime) {
  // Holds the first run of the check until set_value below. These objects are declared before the
  // exporter because the check uses them by reference and may still be running while the test goes
  // on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  const Metrics metrics;
  EndpointOptions options{
      "", [&] {
        // Just the first run blocks; later runs return at once.
        if (++calls == 1) released.wait();
        return Health{false, "database unavailable", "healthz: database: server 10.0.0.5 user admin"};
      }};
  // Short, so the two timed-out requests cost the test little time.
  options.healthBound = std::chrono::milliseconds(50);
  auto started = Exporter::start(metrics, systemClock(), "127.0.0.1", 0, options);
  ASSERT_FALSE(started.error.has_value()) << started.error->text();
  const auto port = started.value->port();

  // Two requests while the first run hangs, one of them beside a scrape.
  auto waiting = std::async(std::launch::async, [&] { return request(port, "/healthz"); });
  const Reply scrape = request(port, "/metrics");
  EXPECT_EQ(scrape.status, 200);
  // The list is evaluated from left to right, so the second health request is sent after the first
  // has been answered, while the run is still held.
  for (const Reply& reply : {waiting.get(), request(port, "/healthz")}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "health check timed out\n");
  }
  // The second request was answered without a run of its own.
  EXPECT_EQ(calls.load(), 1);

  release.set_value();
  // The hung run ends; a later request gets a run of its own, and its
  // detail stays out of the answer.
  Reply after;
  // Just after the release the first run may not have ended yet, and a request then starts no new
  // one. Asking again until the second run shows up avoids a fixed sleep; the loop's limit keeps a
  // failure from lasting forever.
  for (int i = 0; i < 1000 && calls.load() < 2; ++i) after = request(port, "/healthz");
  EXPECT_EQ(calls.load(), 2);
  // The request that started the second run can itself pass the 50 ms bound on a busy machine, so
  // the reason is awaited in the same way.
  for (int i = 0; i < 1000 && after.body != "database unavailable\n"; ++i) after = request(port, "/healthz");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, "database unavailable\n");
}

TEST_F(Exporting, HealthzWithoutACheckIsOkAndBuildInfoNeedsAVersion) {
  EXPECT_EQ(request(exporter_->port(), "/healthz").body, "ok\n");
  EXPECT_EQ(request(exporter_->port(), "/metrics").body.find("tarnvale_build_info"), std::string::npos);
  auto started = Exporter::start(metrics_, systemClock(), "127.0.0.1", 0, {"0.1.0-1", {}});
  ASSERT_FALSE(started.error.has_value()) << started.error->text();
  const std::string body = request(started.value->port(), "/metrics").body;
  EXPECT_NE(body.find("\n# TYPE tarnvale_build_info gauge\ntarnvale_build_info{version=\"0.1.0-1\"} 1\n"),
            std::string::npos)
      << body;
  // Quotes and backslashes in a label value are escaped, as the text format requires: a"b\c
  // becomes a\"b\\c.
  EXPECT_EQ(buildInfoText("a\"b\\c"),
            "# HELP tarnvale_build_info The running build; always 1.\n# TYPE tarnvale_build_info gauge\n"
            "tarnvale_build_info{version=\"a\\\"b\\\\c\"} 1\n");
}

// Host names are not looked up, and a port inside the address is not accepted. The message repeats
// the address as given, so an empty one leaves two spaces in a row.
TEST(Exporter, AddressMustBeAnIpLiteral) {
  for (const char* address : {"localhost", "", "127.0.0.1.", "1.2.3.4:80"}) {
    SCOPED_TRACE(address);
    const Metrics metrics;
    const auto started = Exporter::start(metrics, systemClock(), address, 0);
    ASSERT_TRUE(started.error.has_value());
    EXPECT_EQ(started.error->text(), std::string("metrics: address ") + address + " is not an IPv4 or IPv6 address");
  }
}

}  // namespace
}  // namespace tarnvale::metrics
