#pragma once
// How tarnvalectl shows a rollout: text with a bar per batch, or JSON.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rollout/rollout_records.h"

namespace tarnvale::tools {

using RolloutView = std::pair<rollout::Rollout, std::vector<rollout::RolloutDevice>>;

// {"name", "document", "state", "digest", "batch_size", "max_failures",
// "restore_failed", "current_batch", "batches": [{"devices": [{"id", "state"}]}]},
// every batch listed, in order; a device with a note has "note" too.
nlohmann::json rolloutJson(const RolloutView& view);

// One line for a batch: its number, a bar and the counts.
std::string formatBatchLine(std::uint32_t batch, const std::vector<rollout::RolloutDevice>& devices);
// The heading, one line per batch, the failed devices, then one line per
// device with a note: "ID: NOTE".
std::string formatRolloutStatus(const RolloutView& view);
// One line per rollout.
std::string formatRolloutList(const std::vector<RolloutView>& views);

// The devices of `batch`, in order.
std::vector<rollout::RolloutDevice> devicesOfBatch(const RolloutView& view, std::uint32_t batch);

}  // namespace tarnvale::tools
