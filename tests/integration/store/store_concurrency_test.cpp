// Readers and writers of one device on several threads: no reader ever sees
// documents whose stored digests do not match them, and concurrent boot
// registrations of one new device leave exactly one boot row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/documents.h"
#include "store/db.h"
#include "store/digest.h"
#include "store_fixture.h"
#include "support/device_rows.h"

namespace tarnvale::testing {
namespace {

using nlohmann::json;

constexpr int kWriters = 3;
constexpr int kReaders = 4;
constexpr int kWritesPerWriter = 60;

// Documents of a read whose stored digest is not the digest of the document.
int mismatchesIn(const model::Device& d) {
  int n = 0;
  for (const auto name : model::kDocumentNames) {
    const std::string key(name);
    if (d.ConfigMd5s.at(key) != store::md5Hex(d.Configs.at(key))) ++n;
  }
  return n;
}

TEST_F(StoreTest, ReadersNeverSeeDocumentsWithoutTheirDigests) {
  // The starting row is consistent: every digest, NULL documents included,
  // is the server's MD5 of what it stores.
  insertDevice({{"dev_id", "'H-1'"}, {"kel", "'{}'"}});
  matchStoredDigests(admin(), "dev_id = 'H-1'");
  {
    const auto [d, err] = store().GetDeviceByDevId("H-1");
    ASSERT_FALSE(err) << err->text();
    ASSERT_EQ(mismatchesIn(d), 0) << "before any write";
  }

  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> writesDone{0};  // bumped after every write, and when a writer ends
  std::atomic<int> reads{0};
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWritesPerWriter; ++i) {
        // Each writer changes a different mix of documents, with objects
        // (rendered by the store) and texts.
        std::map<std::string, json> configs{
            {"fib.json", json{{"writer", w}, {"i", i}}},
            {std::string(model::kDocumentNames[static_cast<std::size_t>(i % 7)]), json(std::to_string(i * 10 + w))},
        };
        if (i % 5 == 0) configs["nat.json"] = nullptr;
        if (store().UpdateConfigsByDevID("H-1", configs)) ++failures;
        writesDone.fetch_add(1);
        writesDone.notify_all();
      }
      --writersLeft;
      writesDone.fetch_add(1);
      writesDone.notify_all();
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    // Half the readers read as fast as they can; the other half read once
    // per completed write, so reads also fall between writes.
    const bool paced = r % 2 == 0;
    threads.emplace_back([&, paced] {
      for (;;) {
        const int seen = writesDone.load();
        const bool last = writersLeft.load() == 0;
        const auto [d, err] = store().GetDeviceByDevId("H-1");
        if (err) {
          ++failures;
        } else {
          ++reads;
          mismatches += mismatchesIn(d);
        }
        if (last) break;
        if (paced) writesDone.wait(seen);
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0) << "over " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  expectDigestsMatchDocuments(admin(), "H-1");
}

TEST_F(StoreTest, ConcurrentBootsOfANewDeviceLeaveOneRow) {
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::array<std::uint8_t, 16> uuid{};
      uuid[15] = static_cast<std::uint8_t>(t);
      for (int i = 0; i < 10; ++i) {
        if (store().SaveUuidByDevId(uuid, "H-boot")) ++failures;
        if (store().GetUuidByDevId("H-boot").value.size() != 32) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM boot_msgs WHERE dev_id = 'H-boot'"), "1");
}

// Writers recording boots in batches, each batch the same devices in its
// own order, new at first, with single boots beside them: no batch fails (the device
// locks are taken in one order, so no two writers wait on each other), and
// each device ends with exactly one row.
TEST_F(StoreTest, ConcurrentBatchesOfTheSameNewDevicesLeaveOneRowEach) {
  constexpr int kDevices = 48;
  constexpr int kBatchWriters = 4;
  std::vector<std::string> ids;
  for (int d = 0; d < kDevices; ++d) {
    ids.push_back(fmt::format("H-batch-{:02}", d));
    insertDevice({{"dev_id", fmt::format("'{}'", ids.back())}, {"apply_from", "'cloud'"}});
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kBatchWriters; ++w) {
    threads.emplace_back([&, w] {
      std::array<std::uint8_t, 16> uuid{};
      uuid[15] = static_cast<std::uint8_t>(w);
      std::vector<store::BootRequest> boots;
      for (int d = 0; d < kDevices; ++d) {
        // Writers go forwards and backwards, from different starts.
        const int at = w % 2 == 0 ? (d + w * 7) % kDevices : kDevices - 1 - (d + w * 5) % kDevices;
        boots.push_back({uuid, ids[static_cast<std::size_t>(at)]});
      }
      // The first round finds no rows, the later ones those just made.
      for (int round = 0; round < 3; ++round) {
        const auto done = store().GetApplyFromAndSaveUuidsByDevIds(boots);
        if (done.error) {
          ADD_FAILURE() << done.error->text();
          ++failures;
          return;
        }
        for (const auto& each : done.value) {
          if (each.error || each.value.ApplyFrom != "cloud") ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::array<std::uint8_t, 16> uuid{};
    uuid[15] = 0xee;
    for (const auto& id : ids) {
      if (store().GetApplyFromAndSaveUuidByDevId(uuid, id).error) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto rows =
      admin().query("SELECT dev_id, COUNT(*) FROM boot_msgs WHERE dev_id LIKE 'H-batch-%' GROUP BY dev_id");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kDevices));
  for (const auto& row : rows) EXPECT_EQ(row.at(1).value_or(""), "1") << row.at(0).value_or("");
}

}  // namespace
}  // namespace tarnvale::testing
