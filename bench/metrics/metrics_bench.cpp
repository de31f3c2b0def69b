// What the metrics cost the message path (one message counted, one statement)
// and what one scrape costs the exporter's thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "metrics/metrics.h"
#include "metrics/text_format.h"

namespace tarnvale::metrics {
namespace {

// One registry for every benchmark, as the service has one.
Metrics registry;

// What the dispatcher does around a handler: the message's kind (taken at
// intake) counted, and an error counted now and then.
void BM_MessageCounted(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    registry.messageReceived(protocol::TopicKind::FileMd5Report);
    if (++n % 16 == 0) registry.handlerFailed();
  }
}
BENCHMARK(BM_MessageCounted);

void BM_DatabaseStatement(benchmark::State& state) {
  for (auto _ : state) registry.databaseStatement(std::chrono::microseconds(700), false);
}
BENCHMARK(BM_DatabaseStatement);

void BM_MessageCountedContended(benchmark::State& state) {
  for (auto _ : state) registry.messageReceived(protocol::TopicKind::Boot);
}
BENCHMARK(BM_MessageCountedContended)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  for (auto _ : state) {
    std::string body = renderText(registry.snapshot());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_Scrape);

}  // namespace
}  // namespace tarnvale::metrics
BENCHMARK_MAIN();
