/*
 * Turns a rollout and its devices into text or JSON, with no state kept between calls. The status
 * text and the JSON both walk the batches by number and pick out each one's devices with
 * devicesOfBatch. formatBatchLine counts the device states once and uses the counts for both the
 * bar and the figures. Batches are numbered from 0 in the records and from 1 in the text.
 */
#include "ctl/rollout_format.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnvale::tools {
namespace {

using rollout::DeviceState;

constexpr std::size_t kBarWidth = 20;

struct Counts {
  std::size_t acknowledged = 0, failed = 0, pushing = 0, pending = 0;
};

Counts countOf(const std::vector<rollout::RolloutDevice>& devices) {
  Counts c;
  for (const auto& d : devices) {
    // There is no default case: a state added to DeviceState is counted nowhere until it gets a
    // case here, and the figures then no longer add up to the number of devices.
    switch (d.state) {
      case DeviceState::Acknowledged: ++c.acknowledged; break;
      case DeviceState::Failed: ++c.failed; break;
      case DeviceState::Pushing: ++c.pushing; break;
      case DeviceState::Pending: ++c.pending; break;
    }
  }
  return c;
}

// '#' acknowledged, 'x' failed, '>' pushing, '.' pending, in proportion.
std::string bar(const Counts& c, std::size_t total) {
  if (total == 0) return std::string(kBarWidth, '.');
  std::string out;
  // Rounds up, so 1 device of 50 gets (20 + 49) / 50 = 1 cell where rounding down would give none;
  // a count of 0 still gives 0.
  const auto part = [&](std::size_t n, char ch) { out.append((n * kBarWidth + total - 1) / total, ch); };
  part(c.acknowledged, '#');
  part(c.failed, 'x');
  part(c.pushing, '>');
  // Rounding up can overshoot: 3 devices, one in each drawn state, give 7 + 7 + 7 = 21 cells, and
  // the cut drops the rightmost.
  out.resize(std::min(out.size(), kBarWidth));
  out.append(kBarWidth - out.size(), '.');
  return out;
}

}  // namespace

std::vector<rollout::RolloutDevice> devicesOfBatch(const RolloutView& view, std::uint32_t batch) {
  std::vector<rollout::RolloutDevice> out;
  for (const auto& d : view.second) {
    if (d.batch == batch) out.push_back(d);
  }
  return out;
}

nlohmann::json rolloutJson(const RolloutView& view) {
  const auto& r = view.first;
  nlohmann::json batches = nlohmann::json::array();
  // Runs to r.batches instead of following the devices, so a batch without devices still gets an
  // entry, with an empty array.
  for (std::uint32_t b = 0; b < r.batches; ++b) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& d : devicesOfBatch(view, b)) {
      nlohmann::json device{{"id", d.devId}, {"state", std::string(rollout::stateName(d.state))}};
      if (!d.note.empty()) device["note"] = d.note;
      devices.push_back(std::move(device));
    }
    batches.push_back({{"devices", std::move(devices)}});
  }
  return {{"name", r.name},
          {"document", r.docName},
          {"state", std::string(rollout::stateName(r.state))},
          {"digest", r.digest},
          {"batch_size", r.rules.batchSize},
          {"max_failures", r.rules.maxFailures},
          {"restore_failed", r.rules.restoreFailed},
          {"current_batch", r.currentBatch + 1},
          {"batches", std::move(batches)}};
}

std::string formatBatchLine(std::uint32_t batch, const std::vector<rollout::RolloutDevice>& devices) {
  const Counts c = countOf(devices);
  return fmt::format("batch {:>3} [{}] {} acknowledged, {} failed, {} pushing, {} pending", batch + 1,
                     bar(c, devices.size()), c.acknowledged, c.failed, c.pushing, c.pending);
}

std::string formatRolloutStatus(const RolloutView& view) {
  const auto& r = view.first;
  // The batch number is capped at the total: with 4 batches and currentBatch at 4, the heading
  // reads "batch 4 of 4" rather than 5 of 4.
  std::string out =
      fmt::format("rollout {}: {} (md5 {}), {}, batch {} of {}, batches of {}, max failures {}%{}\n", r.name, r.docName,
                  r.digest, rollout::stateName(r.state), std::min(r.currentBatch + 1, r.batches), r.batches,
                  r.rules.batchSize, r.rules.maxFailures, r.rules.restoreFailed ? ", failed devices restored" : "");
  for (std::uint32_t b = 0; b < r.batches; ++b) out += formatBatchLine(b, devicesOfBatch(view, b)) + "\n";
  std::vector<std::string> failed;
  for (const auto& d : view.second) {
    if (d.state == DeviceState::Failed) failed.push_back(d.devId);
  }
  if (!failed.empty()) out += fmt::format("failed: {}\n", fmt::join(failed, " "));
  for (const auto& d : view.second) {
    if (!d.note.empty()) out += fmt::format("{}: {}\n", d.devId, d.note);
  }
  return out;
}

std::string formatRolloutList(const std::vector<RolloutView>& views) {
  std::string out;
  for (const auto& view : views) {
    const auto& r = view.first;
    const Counts c = countOf(view.second);
    out += fmt::format("{} {} {} batch {}/{} devices {} acknowledged {} failed {}\n", r.name, r.docName,
                       rollout::stateName(r.state), std::min(r.currentBatch + 1, r.batches), r.batches,
                       view.second.size(), c.acknowledged, c.failed);
  }
  return out;
}

}  // namespace tarnvale::tools
