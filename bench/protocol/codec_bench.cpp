// Decoding of typical inbound messages and encoding of the service's replies.
#include <benchmark/benchmark.h>

#include <string>

#include "logging/logger.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"
#include "protocol/topic.h"
#include "protocol/topic_kind.h"

namespace tarnvale::protocol {
namespace {

// Adjacent raw literals join into one compact JSON text. Its size is also the byte count behind
// the decode rate.
const std::string kBoot =
    R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1700000000,"role":"device","cmd":"dev_boot",)"
    R"("data":{"id":"KV-2231-00417","sw_versions":[{"name":"os","version":"4.2.1"},{"name":"agent","version":"1.9.0"},)"
    R"({"name":"modem","version":"EC25EFAR06A08M4G"}]}})";

// A configuration report as devices send it: seven documents, each its text
// in a JSON string.
std::string configReport() {
  std::string configs;
  for (const char* name : {"kel", "kelmdm", "kelnet", "keldev", "fib", "nat", "firewall"}) {
    if (!configs.empty()) configs += ',';
    // In a raw literal the backslashes stay in the text, so the inner quotes are escaped for the
    // outer JSON and the decoder sees each document as one string value.
    configs += std::string(R"({"name":")") + name + R"(.json","content":"{\"version\":3,\"entries\":[)";
    for (int i = 0; i < 12; ++i) {
      // No comma before entry 0, so the entries form a valid array.
      configs += std::string(i ? "," : "") + R"({\"id\":)" + std::to_string(i) + R"(,\"src\":\"10.0.)" +
                 std::to_string(i) + R"(.0/24\",\"action\":\"accept\",\"note\":\"a<b & c>d\"})";
    }
    // Closes, in order, the entries array, the document, the string that holds it and the
    // surrounding object.
    configs += R"(]}"})";
  }
  return R"({"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","timestamp":1700000000,"role":"device","cmd":"config",)"
         R"("data":{"configs":[)" +
         configs + "]}}";
}

// Changes the logger of the whole process, so the level also holds for benchmarks that run
// afterwards. Callers set it before their timed loop.
void quietLog() { logging::processLogger().setLevel(4); }

void BM_DecodeBootNotification(benchmark::State& state) {
  quietLog();
  for (auto _ : state) {
    // A new object each time, so that no decode starts from fields an earlier one filled. Creating
    // and destroying it is part of the measured time.
    PNboot boot;
    benchmark::DoNotOptimize(Unmarshal(kBoot, boot));
    benchmark::DoNotOptimize(boot);
  }
  // Iterations times message size, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBoot.size()));
}
BENCHMARK(BM_DecodeBootNotification);

void BM_DecodeConfigReport(benchmark::State& state) {
  quietLog();
  // Built once outside the loop, so that only decoding is timed.
  const std::string report = configReport();
  for (auto _ : state) {
    PRconfig config;
    benchmark::DoNotOptimize(Unmarshal(report, config));
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * report.size()));
  state.counters["bytes"] = static_cast<double>(report.size());
}
BENCHMARK(BM_DecodeConfigReport);

// The reply, its timestamp included, is filled in once, so every iteration encodes the same value
// and the clock is not measured.
void BM_EncodeBootReply(benchmark::State& state) {
  PNbootReply reply;
  reply.Uuid = parseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value;
  reply.Timestamp = currentTimestamp(systemClock());
  reply.Role = "tarnvale";
  reply.Cmd = "dev_boot";
  reply.Data = PNdataBootReply{1};
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(reply));
}
BENCHMARK(BM_EncodeBootReply);

// Gets its documents by decoding configReport(), so the encoder works on values in the form the
// decoder produces.
void BM_EncodeConfigUpdate(benchmark::State& state) {
  quietLog();
  PRconfig report;
  (void)Unmarshal(configReport(), report);
  PCconfigUpdate update;
  update.Uuid = report.Uuid;
  update.Timestamp = currentTimestamp(systemClock());
  update.Role = "tarnvale";
  update.Cmd = "config_update";
  // Data is empty until this creates it, and the next line writes through it.
  update.Data.emplace();
  update.Data->Configs = report.Data->Configs;  // seven stored documents as text
  // Declared outside the loop because the totals below need it. Every pass encodes the same
  // update, so the last size stands for all of them.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = Marshal(update);
    bytes = encoded.value.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeConfigUpdate);

// Times both halves together: taking the topic apart and building the reply topic from the pieces.
void BM_ParseTopicAndBuildReply(benchmark::State& state) {
  for (auto _ : state) {
    const TopicIdentity id = getAreaRoleDevIdFromTopic("local/devid/KV-2231-00417/notify/boot");
    benchmark::DoNotOptimize(CustomTopic(id.devId, id.role, id.area, TNbootReply));
  }
}
BENCHMARK(BM_ParseTopicAndBuildReply);

// What a boot's topic costs now: taken apart once at intake, the reply
// topic from its levels.
void BM_TopicAtIntakeAndReply(benchmark::State& state) {
  // Created before the loop, so building the string is not counted.
  const std::string topic = "local/devid/KV-2231-00417/notify/boot";
  for (auto _ : state) {
    const TopicParts parts = parseTopic(topic);
    benchmark::DoNotOptimize(TopicView(topic, parts).replyTopic(kBootReplySuffix));
  }
}
BENCHMARK(BM_TopicAtIntakeAndReply);

}  // namespace
}  // namespace tarnvale::protocol

// Supplies main(), which runs the benchmarks registered above.
BENCHMARK_MAIN();
