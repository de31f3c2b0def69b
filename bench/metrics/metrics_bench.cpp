// What the metrics cost the message path (one handler run, one statement)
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

void BM_HandlerRun(benchmark::State& state) {
  const std::string topic = "local/devid/A7/report/file/fib/md5";
  for (auto _ : state) {
    const HandlerRun run(registry, topic);
    benchmark::DoNotOptimize(&run);
  }
}
BENCHMARK(BM_HandlerRun);

void BM_DatabaseStatement(benchmark::State& state) {
  for (auto _ : state) registry.databaseStatement(std::chrono::microseconds(700), false);
}
BENCHMARK(BM_DatabaseStatement);

void BM_HandlerRunContended(benchmark::State& state) {
  const std::string topic = "local/devid/A7/notify/boot";
  for (auto _ : state) {
    const HandlerRun run(registry, topic);
    benchmark::DoNotOptimize(&run);
  }
}
BENCHMARK(BM_HandlerRunContended)->Threads(2);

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
