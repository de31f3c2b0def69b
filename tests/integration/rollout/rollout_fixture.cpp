/*
 * Sets up and drives rollouts for the tests: it puts device rows in the database, starts rollouts
 * through the command line tool and reads their progress back with queries. The test device
 * answers pushes only inside Acknowledger::turn, which driveUntil calls between its checks, so a
 * test that waits some other way gets no acknowledgements. SetUp comes before startRollout, which
 * passes on the path of the file written there.
 */
#include "rollout_fixture.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "store/digest.h"
#include "support/device_rows.h"
#include "support/test_env.h"

namespace tarnvale::testing {

std::string fibPushTopic(const std::string& devId) { return fmt::format("local/devid/{}/cmd/file/fib/content", devId); }

void Acknowledger::turn() {
  // The list grows as messages arrive, and seen_ is the index of the first one not yet handled. A
  // new device starts a new list, which is why setDevice puts seen_ back to 0.
  const auto messages = device_->received();
  for (; seen_ < messages.size(); ++seen_) {
    const auto& m = messages[seen_];
    constexpr std::string_view kSuffix = "/cmd/file/fib/content";
    if (!m.topic.ends_with(kSuffix)) continue;
    const std::string prefix = m.topic.substr(0, m.topic.size() - kSuffix.size());
    // From local/devid/K3/cmd/file/fib/content the prefix is local/devid/K3, and the part after
    // its last slash is K3.
    const std::string devId = prefix.substr(prefix.rfind('/') + 1);
    ++pushes[devId];
    // A silent device's push is already counted and is not looked at again, so clearing silent
    // later answers only pushes that come after it.
    if (silent.contains(devId)) continue;
    // The payload is the file as a JSON string; the digest is taken over the decoded text, without
    // quotes and escapes.
    const auto content = nlohmann::json::parse(m.payload).get<std::string>();
    device_->publish(m.topic + "/md5", store::md5Hex(content));
  }
}

void RolloutTest::SetUp() {
  FaultTest::SetUp();
  // These rows point to their rollout through rollout_id, so they go first.
  db_->exec("DELETE FROM rollout_devices");
  db_->exec("DELETE FROM rollouts");
  newFib_ = std::make_unique<TempFile>(kNewFib);
  // tarnvalectl reads the database account from the service's file.
  writeServiceConfig(stackConfig(4));
}

void RolloutTest::addRolloutDevices(const std::vector<std::string>& ids) {
  std::string values;
  for (const auto& id : ids) {
    // Doubled braces are fmt escapes: the kel value is stored as {"k":1}. With no ids the INSERT
    // would have no tuple and fail.
    values += fmt::format("{}({}, 'local', 'device', 'cloud', '{{\"k\":1}}', {}, '{{}}', '{{}}')",
                          values.empty() ? "" : ",", db_->quote(id), db_->quote(kOldFib));
  }
  db_->exec("INSERT INTO devices (dev_id, area, s_role, apply_from, kel, fib, nat, firewall) VALUES " + values);
  matchStoredDigests(*db_);
}

ToolRun RolloutTest::ctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--config", configPath_};
  all.insert(all.end(), args.begin(), args.end());
  return runTool("TARNVALE_CTL", all, 60s);
}

ToolRun RolloutTest::startRollout(const std::string& name, const std::vector<std::string>& ids, int batchSize,
                                  const std::vector<std::string>& extra) {
  std::string list;
  for (const auto& id : ids) list += id + "\n";
  // The fixture owns the list file, so its path outlives this call.
  files_.push_back(std::make_unique<TempFile>(list));
  std::vector<std::string> args{"rollout",
                                "start",
                                name,
                                "--doc",
                                "fib=" + newFib_->path(),
                                "--devices",
                                files_.back()->path(),
                                "--batch-size",
                                std::to_string(batchSize)};
  args.insert(args.end(), extra.begin(), extra.end());
  return ctl(args);
}

std::string RolloutTest::rolloutState(const std::string& name) {
  const auto rows = db_->query("SELECT state FROM rollouts WHERE name = " + db_->quote(name));
  // A missing row and a NULL state get texts of their own, so a wait goes on instead of throwing.
  return rows.empty() ? std::string("<none>") : rows.front().at(0).value_or("<NULL>");
}

std::vector<std::string> RolloutTest::deviceStates(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& row : db_->query("SELECT d.state FROM rollout_devices d JOIN rollouts r ON r.id = d.rollout_id "
                                    "WHERE r.name = " +
                                    db_->quote(name) + " ORDER BY d.position")) {
    out.push_back(row.at(0).value_or("<NULL>"));
  }
  return out;
}

bool RolloutTest::driveUntil(Acknowledger& acknowledger, const std::function<bool()>& done,
                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Checked after done(), so the effect of the last turn still counts at the deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    acknowledger.turn();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool RolloutTest::driveUntilState(Acknowledger& acknowledger, const std::string& name, const std::string& state,
                                  std::chrono::milliseconds timeout) {
  return driveUntil(
      acknowledger, [&] { return rolloutState(name) == state; }, timeout);
}

int RolloutTest::rolloutCount() { return std::stoi(db_->scalar("SELECT COUNT(*) FROM rollouts").value_or("-1")); }

}  // namespace tarnvale::testing
