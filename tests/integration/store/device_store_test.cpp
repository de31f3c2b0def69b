// The device store against the stack's MariaDB: every operation's main path,
// its errors, and the edge cases of records, views, digests and boot rows.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "db/datetime.h"
#include "db/pool.h"
#include "model/documents.h"
#include "store/db.h"
#include "store/device_store.h"
#include "store/digest.h"
#include "store_fixture.h"

namespace tarnvale::testing {
namespace {

using nlohmann::json;

// What the tests expect as digest of a document column that is NULL, such as nat after it was
// cleared or fib when it was never set.
constexpr std::string_view kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Removes a column added by a test on every way out.
class ExtraColumn {
 public:
  // FIRST puts the new column ahead of all others and shifts each position by one, so a reader
  // that went by position instead of by name would take wrong values. The default gives rows that
  // already exist a value.
  ExtraColumn(MariadbAdmin& admin, std::string table) : admin_(admin), table_(std::move(table)) {
    admin_.exec("ALTER TABLE " + table_ + " ADD COLUMN zz_extra INT NOT NULL DEFAULT 7 FIRST");
  }
  // Runs also when a failed ASSERT leaves the test early. A column left behind would stay in the
  // table for later tests, and adding it again would fail as a duplicate.
  ~ExtraColumn() { admin_.exec("ALTER TABLE " + table_ + " DROP COLUMN zz_extra"); }

 private:
  // Held by reference, so the admin connection must outlive this object.
  MariadbAdmin& admin_;
  std::string table_;
};

// Checks that both views have exactly one entry per document name, all with the given values. The
// sizes come first because at() throws on a missing key. A failed ASSERT returns from this helper
// only, and the calling test goes on.
void expectAllViewEntries(const model::Device& d, std::string_view configValue, std::string_view md5Value) {
  ASSERT_EQ(d.Configs.size(), model::kDocumentNames.size());
  ASSERT_EQ(d.ConfigMd5s.size(), model::kDocumentNames.size());
  for (const auto name : model::kDocumentNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d.Configs.at(std::string(name)), configValue);
    EXPECT_EQ(d.ConfigMd5s.at(std::string(name)), md5Value);
  }
}

// ---- GetDeviceByDevId ----------------------------------------------------

TEST_F(StoreTest, GetDeviceReadsEveryColumnAndBuildsBothViews) {
  // Every column gets a value of its own, so two columns swapped in the record would show. The
  // digests are plain markers such as m-kel, which match no document: a read must pass on what is
  // stored and not compute it.
  const auto id = insertDevice({
      {"s_name", "'edge-1'"},
      {"dev_id", "'D-100'"},
      {"model", "'KX-9'"},
      {"area", "'north'"},
      {"s_role", "'device'"},
      {"location", "'rack 4'"},
      {"apply_from", "'cloud'"},
      {"updated_at", "'2024-03-05 06:07:08.123'"},
      {"kel", "'{\"k\": 1}'"},
      {"kelmdm", "'[1, 2]'"},
      {"kelnet", "'\"net\"'"},
      {"keldev", "'{}'"},
      {"fib", "'{\"routes\": []}'"},
      {"nat", "'[]'"},
      {"firewall", "'{\"rules\": [\"deny\"]}'"},
      {"kel_md5", "'m-kel'"},
      {"kelmdm_md5", "'m-kelmdm'"},
      {"kelnet_md5", "'m-kelnet'"},
      {"keldev_md5", "'m-keldev'"},
      {"fib_md5", "'m-fib'"},
      {"nat_md5", "'m-nat'"},
      {"firewall_md5", "'m-firewall'"},
      {"notes", "'spare unit'"},
  });

  const auto [d, err] = store().GetDeviceByDevId("D-100");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(std::to_string(d.ID), id);
  EXPECT_EQ(d.Name, "edge-1");
  EXPECT_EQ(d.DevId, "D-100");
  EXPECT_EQ(d.Model, "KX-9");
  EXPECT_EQ(d.Area, "north");
  EXPECT_EQ(d.Role, "device");
  EXPECT_EQ(d.Location, "rack 4");
  EXPECT_EQ(d.ApplyFrom, "cloud");
  // The expected time goes through the same local-time parser, so the test does not depend on the
  // time zone of the host.
  EXPECT_EQ(d.UpdatedAt, db::parseLocalDateTime("2024-03-05 06:07:08.123").value);
  EXPECT_EQ(d.Notes, "spare unit");
  // The space after the colon is still there: the document is kept as the stored text, not parsed
  // and written out again.
  EXPECT_EQ(d.Fib.text(), R"({"routes": []})");
  // The keys are document names, not column names: column fib appears under fib.json. Comparing
  // whole maps also catches an entry too many.
  const std::map<std::string, std::string> configs{
      {"kel.json", R"({"k": 1})"},
      {"kelmdm.json", "[1, 2]"},
      {"kelnet.json", R"("net")"},
      {"keldev.json", "{}"},
      {"fib.json", R"({"routes": []})"},
      {"nat.json", "[]"},
      {"firewall.json", R"({"rules": ["deny"]})"},
  };
  EXPECT_EQ(d.Configs, configs);
  const std::map<std::string, std::string> md5s{
      {"kel.json", "m-kel"}, {"kelmdm.json", "m-kelmdm"}, {"kelnet.json", "m-kelnet"},     {"keldev.json", "m-keldev"},
      {"fib.json", "m-fib"}, {"nat.json", "m-nat"},       {"firewall.json", "m-firewall"},
  };
  EXPECT_EQ(d.ConfigMd5s, md5s);
}

// An unknown device is not an error here. Callers see it by the empty DevId, and the views have no
// entries at all. The row of another device is there so that a read without its filter would be
// noticed.
TEST_F(StoreTest, GetDeviceOfUnknownDeviceIsEmptyRecordWithoutViews) {
  insertDevice({{"dev_id", "'D-1'"}, {"apply_from", "'cloud'"}});
  const auto [d, err] = store().GetDeviceByDevId("D-404");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(d.ID, 0u);
  EXPECT_TRUE(d.DevId.empty());
  EXPECT_TRUE(d.Configs.empty());
  EXPECT_TRUE(d.ConfigMd5s.empty());
  EXPECT_EQ(d.Configs.find("fib.json"), d.Configs.end());
}

// The counterpart to the unknown device: this row exists, so both views have all their entries,
// each with empty text. A time that is NULL reads as the default TimePoint.
TEST_F(StoreTest, GetDeviceReadsNullColumnsAsEmptyTextInBothViews) {
  insertDevice({{"dev_id", "'D-null'"}});
  const auto [d, err] = store().GetDeviceByDevId("D-null");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(d.DevId, "D-null");
  EXPECT_EQ(d.UpdatedAt, db::TimePoint{});
  expectAllViewEntries(d, "", "");  // never the text "null"
}

// The ids go in as 20, 10, 30, so the right row is neither the first nor the last inserted, and
// insertion order cannot give the expected answer by accident.
TEST_F(StoreTest, GetDeviceTakesTheSmallestIdOfRowsWithTheSameDevId) {
  insertDevice({{"id", "20"}, {"dev_id", "'D-twin'"}, {"s_name", "'later'"}});
  insertDevice({{"id", "10"}, {"dev_id", "'D-twin'"}, {"s_name", "'earlier'"}});
  insertDevice({{"id", "30"}, {"dev_id", "'D-twin'"}, {"s_name", "'last'"}});
  const auto [d, err] = store().GetDeviceByDevId("D-twin");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(d.ID, 10u);
  EXPECT_EQ(d.Name, "earlier");
}

TEST_F(StoreTest, ReadsIgnoreColumnsTheRecordsDoNotKnow) {
  insertDevice({{"dev_id", "'D-x'"}, {"apply_from", "'local'"}, {"fib", "'[7]'"}});
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('D-x', 'abc')");
  // Read once before the change too: a statement prepared earlier must
  // follow the table's new shape.
  ASSERT_FALSE(store().GetDeviceByDevId("D-x").error);
  ExtraColumn devicesExtra(admin(), "devices");
  ExtraColumn bootExtra(admin(), "boot_msgs");

  const auto [d, err] = store().GetDeviceByDevId("D-x");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(d.DevId, "D-x");
  EXPECT_EQ(d.ApplyFrom, "local");
  EXPECT_EQ(d.Configs.at("fib.json"), "[7]");
  const auto uuid = store().GetUuidByDevId("D-x");
  ASSERT_FALSE(uuid.error) << uuid.error->text();
  EXPECT_EQ(uuid.value, "abc");
}

TEST_F(StoreTest, LargeDocumentsReadBackWhole) {
  // The numbers 0 to 19999 take 88890 digits, and with 19999 commas and two brackets the text has
  // 108891 bytes. That is more than the 65535 bytes of a plain TEXT column, so a cut at that limit
  // would show.
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]";
  insertDevice({{"dev_id", "'D-big'"}});
  ASSERT_FALSE(store().UpdateConfigsByDevID(
      "D-big", {{"fib.json", json(big)}, {"kel.json", json(std::string(300, ' ') + "1")}}));
  const auto [d, err] = store().GetDeviceByDevId("D-big");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(d.Configs.at("fib.json"), big);
  // Leading blanks are legal in JSON and must survive, since the digest is taken over the exact
  // text.
  EXPECT_EQ(d.Configs.at("kel.json"), std::string(300, ' ') + "1");
  EXPECT_EQ(d.ConfigMd5s.at("fib.json"), store::md5Hex(big));
  expectDigestsMatchDocuments(admin(), "D-big");
}

// What the server declares a column to be decides whether a document field
// may take it: text and bytes only.
TEST_F(StoreTest, DocumentFieldsTakeOnlyTextAndBytesFromTheServer) {
  struct Case {
    std::string select;
    bool ok;
  };
  const Case cases[] = {
      {"SELECT 'X' AS dev_id, '[1]' AS nat", true}, {"SELECT 'X' AS dev_id, CAST('[1]' AS BINARY) AS nat", true},
      {"SELECT 'X' AS dev_id, NULL AS nat", true},  {"SELECT 'X' AS dev_id, 5 AS nat", false},
      {"SELECT 'X' AS dev_id, 2.5 AS nat", false},  {"SELECT 'X' AS dev_id, NOW(3) AS nat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    db::Row row;
    // The statement goes through the pool and not the store, so that a column called nat can
    // arrive with any type the server is able to declare.
    const auto err = stackPool().run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
      auto r = conn.firstRow(c.select, {});
      row = std::move(r.value);
      return r.error;
    });
    ASSERT_FALSE(err) << err->text();
    model::Device d;
    const auto scanErr = d.Scan(row);
    // Scan refuses the whole record by returning an error. NULL is accepted, as an empty document
    // column would be, while the number 5 is refused although it is valid JSON.
    EXPECT_EQ(!scanErr, c.ok);
    if (scanErr) {
      EXPECT_NE(scanErr->text().find("column nat"), std::string::npos) << scanErr->text();
    }
  }
}

// ---- GetApplyFromByDevId -------------------------------------------------

TEST_F(StoreTest, GetApplyFromReadsOnlyDevIdAndApplyFrom) {
  // Name, document, digest and notes are all filled in, so finding them empty in the result proves
  // that they were not selected.
  insertDevice({{"dev_id", "'D-2'"},
                {"apply_from", "'local'"},
                {"s_name", "'n'"},
                {"fib", "'[1]'"},
                {"fib_md5", "'x'"},
                {"notes", "'n'"}});
  const auto [d, err] = store().GetApplyFromByDevId("D-2");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(d.DevId, "D-2");
  EXPECT_EQ(d.ApplyFrom, "local");
  // The id stays 0 even for a registered device, so after this call DevId is what tells whether
  // the device exists, not ID.
  EXPECT_EQ(d.ID, 0u);
  EXPECT_TRUE(d.Name.empty());
  EXPECT_TRUE(d.Notes.empty());
  expectAllViewEntries(d, "", "");  // the hook ran on a partial read
}

// As with GetDeviceByDevId, the caller gets an empty record and no error, and the views stay
// without entries.
TEST_F(StoreTest, GetApplyFromOfUnknownDeviceHasEmptyDevId) {
  const auto [d, err] = store().GetApplyFromByDevId("D-404");
  ASSERT_FALSE(err) << err->text();
  EXPECT_TRUE(d.DevId.empty());
  EXPECT_TRUE(d.ApplyFrom.empty());
  EXPECT_TRUE(d.Configs.empty());
}

TEST_F(StoreTest, GetApplyFromTakesTheSmallestId) {
  // The larger id is inserted first, so taking the first inserted row would give local and fail.
  insertDevice({{"id", "9"}, {"dev_id", "'D-3'"}, {"apply_from", "'local'"}});
  insertDevice({{"id", "4"}, {"dev_id", "'D-3'"}, {"apply_from", "'cloud'"}});
  EXPECT_EQ(store().GetApplyFromByDevId("D-3").value.ApplyFrom, "cloud");
}

// ---- GetUuidByDevId ------------------------------------------------------

TEST_F(StoreTest, GetUuidByDevId) {
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('B-set', '00112233445566778899aabbccddeeff')");
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('B-empty', '')");
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('B-null', NULL)");
  // An empty uuid has two meanings that only the error tells apart: a boot row with an empty or
  // NULL uuid gives no error, while a missing row gives "record not found". The device lookups
  // differ, as they return no error for a missing row.
  struct Case {
    std::string devId;
    std::string uuid;
    bool notFound;
  };
  const Case cases[] = {
      {"B-set", "00112233445566778899aabbccddeeff", false},
      {"B-empty", "", false},
      {"B-null", "", false},
      {"B-none", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devId);
    const auto [uuid, err] = store().GetUuidByDevId(c.devId);
    EXPECT_EQ(uuid, c.uuid);
    ASSERT_EQ(err.has_value(), c.notFound);
    if (err) {
      EXPECT_TRUE(err->isNotFound());
      EXPECT_EQ(err->text(), "record not found");
    }
  }
}

// ---- SaveUuidByDevId -----------------------------------------------------

db::TimePoint floorMillis(db::TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

TEST_F(StoreTest, SaveUuidInsertsThenUpdatesInPlaceStampingLocalTime) {
  // The bytes include small ones and ones above 0x7f: each must become two lower-case digits, so
  // 0x0a gives 0a and not a, and 0xff gives ff.
  const std::array<std::uint8_t, 16> first{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                           0x08, 0x09, 0x0a, 0xab, 0xcd, 0xef, 0xf0, 0xff};
  const std::array<std::uint8_t, 16> second{0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  const auto rowsOf = [&] {
    return admin().query("SELECT dev_id, uuid, DATE_FORMAT(updated_at, '%Y-%m-%d %H:%i:%s.%f') FROM boot_msgs");
  };

  const auto beforeInsert = floorMillis(std::chrono::system_clock::now());
  ASSERT_FALSE(store().SaveUuidByDevId(first, "B-1"));
  const auto afterInsert = std::chrono::system_clock::now();
  auto rows = rowsOf();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "B-1");
  EXPECT_EQ(rows[0][1], "000102030405060708090aabcdeff0ff");
  const auto inserted = db::parseLocalDateTime(rows[0][2].value()).value;
  EXPECT_LE(beforeInsert, inserted);  // the wall clock of this host, not UTC
  EXPECT_LE(inserted, afterInsert);

  // A new lower bound for the second save: a time left over from the insert falls below it, unless
  // both saves happen within the same millisecond.
  const auto beforeUpdate = floorMillis(std::chrono::system_clock::now());
  ASSERT_FALSE(store().SaveUuidByDevId(second, "B-1"));
  const auto afterUpdate = std::chrono::system_clock::now();
  rows = rowsOf();
  ASSERT_EQ(rows.size(), 1u);  // updated, not a second row
  EXPECT_EQ(rows[0][1], "deadbeef000000000000000000000010");
  const auto updated = db::parseLocalDateTime(rows[0][2].value()).value;
  EXPECT_LE(beforeUpdate, updated);
  EXPECT_LE(updated, afterUpdate);

  EXPECT_EQ(store().GetUuidByDevId("B-1").value, "deadbeef000000000000000000000010");
}

TEST_F(StoreTest, SaveUuidUpdatesEveryRowOfTheDevice) {
  // The rows start without updated_at, so the third column of the result shows which ones were
  // stamped. B-3 must keep its uuid and stay at 0.
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('B-2', 'old1'), ('B-2', 'old2'), ('B-3', 'other')");
  const std::array<std::uint8_t, 16> uuid{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ASSERT_FALSE(store().SaveUuidByDevId(uuid, "B-2"));
  const auto rows = admin().query("SELECT dev_id, uuid, updated_at IS NOT NULL FROM boot_msgs ORDER BY dev_id, uuid");
  const SqlRows expected{{"B-2", std::string(32, 'f'), "1"}, {"B-2", std::string(32, 'f'), "1"}, {"B-3", "other", "0"}};
  EXPECT_EQ(rows, expected);
}

// A value of 15 bytes is refused as a whole, with an error that is not the "not found" one, and
// leaves no row behind.
TEST_F(StoreTest, SaveUuidRefusesAValueThatIsNot16Bytes) {
  const std::array<std::uint8_t, 15> shortUuid{};
  const auto err = store().SaveUuidByDevId(shortUuid, "B-4");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->isNotFound());
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM boot_msgs"), "0");
}

// ---- UpdateConfigsByDevID ------------------------------------------------

TEST_F(StoreTest, UpdateConfigsWritesTheColumnOfEachNameStem) {
  struct Case {
    std::string name;
    bool writesFib;
  };
  // The stem is the text before the first dot, so fib.json.bak gives fib and .json gives nothing.
  // It must match a document column exactly, including case. Other names are skipped without an
  // error, which keeps real columns such as id, notes and apply_from out of reach.
  const Case cases[] = {
      {"fib.json", true}, {"fib", true},       {"fib.x", true},       {"fib.json.bak", true},
      {"notes", false},   {"kel_md5", false},  {"apply_from", false}, {"", false},
      {".json", false},   {"FIB.json", false}, {"fibx.json", false},  {"id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    // Each case starts from a new row, because a case that writes fib would otherwise leave its
    // value to the next one.
    admin().exec("DELETE FROM devices");
    const auto id = insertDevice(
        {{"dev_id", "'C-1'"}, {"fib", "'[0]'"}, {"notes", "'keep'"}, {"apply_from", "'cloud'"}, {"kel", "'{}'"}});
    ASSERT_FALSE(store().UpdateConfigsByDevID("C-1", {{c.name, json("[1]")}}));
    const auto cols = deviceColumns(id, "fib, notes, apply_from, kel, kel_md5");
    EXPECT_EQ(cols[0], c.writesFib ? "[1]" : "[0]");
    EXPECT_EQ(cols[1], "keep");
    EXPECT_EQ(cols[2], "cloud");
    EXPECT_EQ(cols[3], "{}");
    EXPECT_EQ(cols[4], store::md5Hex("{}"));  // recomputed, never the written text
  }
}

TEST_F(StoreTest, UpdateConfigsStoresEachKindOfContent) {
  struct Case {
    std::string name;
    json content;
    std::optional<std::string> stored;
  };
  // The cases stand in the order of kDocumentColumns, because the loop below pairs them by index.
  // Moving one of them, or a column, breaks that pairing.
  const Case cases[] = {
      {"kel.json", json(R"({"a": 1})"), R"({"a": 1})"},  // a string is written as its text
      {"kelmdm.json", json::parse(R"({"b": [1, 2], "c": "x"})"), R"({"b":[1,2],"c":"x"})"},
      {"kelnet.json", json::parse("[true, null]"), "[true,null]"},
      {"keldev.json", json(5), "5"},
      {"fib.json", json(true), "true"},
      {"nat.json", json(nullptr), std::nullopt},  // null clears the column
      {"firewall.json", json(2.5), "2.5"},
  };
  // nat starts with a value, so a null that was merely skipped would leave [9] and be noticed.
  const auto id = insertDevice({{"dev_id", "'C-2'"}, {"nat", "'[9]'"}});
  std::map<std::string, json> configs;
  for (const auto& c : cases) configs.emplace(c.name, c.content);
  ASSERT_FALSE(store().UpdateConfigsByDevID("C-2", configs));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(deviceColumns(id, std::string(model::kDocumentColumns[i]))[0], cases[i].stored);
  }
  EXPECT_EQ(deviceColumns(id, "nat_md5")[0], kEmptyMd5);  // NULL digests as empty text
  expectDigestsMatchDocuments(admin(), "C-2");
}

TEST_F(StoreTest, UpdateConfigsDigestsWhatTheDatabaseReturns) {
  insertDevice({{"dev_id", "'C-3'"}, {"updated_at", "'2023-01-02 03:04:05.678'"}});
  // Odd spacing and non-ASCII text are the inputs where a digest of something other than the
  // stored text would differ from one taken over what a reader gets back.
  const std::map<std::string, json> configs{
      {"kel.json", json(R"({ "spaced" :  [1,   2] })")},
      {"fib.json", json(R"({"unicode": "é ✓"})")},
      {"firewall.json", json::parse(R"({"rules": [{"deny": "10.0.0.0/8"}]})")},
  };
  ASSERT_FALSE(store().UpdateConfigsByDevID("C-3", configs));

  expectDigestsMatchDocuments(admin(), "C-3");
  const auto [d, err] = store().GetDeviceByDevId("C-3");
  ASSERT_FALSE(err) << err->text();
  for (const auto name : model::kDocumentNames) {
    SCOPED_TRACE(name);
    // Compares each stored digest with one computed from the text that the same read returned,
    // including the documents this call did not name.
    EXPECT_EQ(d.ConfigMd5s.at(std::string(name)), store::md5Hex(d.Configs.at(std::string(name))));
  }
  EXPECT_EQ(d.Configs.at("fib.json"), R"({"unicode": "é ✓"})");
  // The service never writes devices.updated_at.
  EXPECT_EQ(d.UpdatedAt, db::parseLocalDateTime("2023-01-02 03:04:05.678").value);
}

TEST_F(StoreTest, UpdateConfigsWithNothingToWriteStillRecomputesEveryDigest) {
  // An empty map and a map without a single document name must behave alike: no document is
  // written, but the digests are.
  const std::vector<std::map<std::string, json>> inputs{
      {},
      {{"notes", json("x")}, {"", json("[]")}, {"kel_md5", json("0")}},
  };
  for (const auto& configs : inputs) {
    SCOPED_TRACE(configs.size());
    admin().exec("DELETE FROM devices");
    // The three digest states that must be put right are a stale one with a document (kel), a
    // stale one without a document (fib) and one that was never set (nat).
    const auto id = insertDevice({{"dev_id", "'C-4'"},
                                  {"kel", "'[1]'"},
                                  {"nat", "'{}'"},
                                  {"kel_md5", "'stale'"},
                                  {"fib_md5", "'stale'"},
                                  {"notes", "'n'"}});
    ASSERT_FALSE(store().UpdateConfigsByDevID("C-4", configs));
    const auto cols = deviceColumns(id, "kel, kel_md5, nat_md5, fib_md5, notes");
    EXPECT_EQ(cols[0], "[1]");
    EXPECT_EQ(cols[1], store::md5Hex("[1]"));
    EXPECT_EQ(cols[2], store::md5Hex("{}"));
    EXPECT_EQ(cols[3], kEmptyMd5);
    EXPECT_EQ(cols[4], "n");
  }
}

TEST_F(StoreTest, UpdateConfigsWritesEveryRowOfTheDeviceWithDigestsOfTheFirst) {
  // The rows differ in kel, so the result shows which row the digests come from: it is id 5, the
  // smallest, which is also the row that GetDeviceByDevId returns.
  insertDevice({{"id", "5"}, {"dev_id", "'C-5'"}, {"kel", "'[5]'"}});
  insertDevice({{"id", "6"}, {"dev_id", "'C-5'"}, {"kel", "'[6]'"}});
  ASSERT_FALSE(store().UpdateConfigsByDevID("C-5", {{"fib.json", json("[1]")}}));
  const auto rows = admin().query("SELECT fib, kel_md5, fib_md5 FROM devices ORDER BY id");
  const SqlRows expected{{"[1]", store::md5Hex("[5]"), store::md5Hex("[1]")},
                         {"[1]", store::md5Hex("[5]"), store::md5Hex("[1]")}};
  EXPECT_EQ(rows, expected);
}

// A report leaves out the documents a running push holds, asked once the
// device's row is locked: a push whose write waited on that lock, or
// committed before it, is seen. The rest is written with its digests.
TEST_F(StoreTest, AReportLeavesOutWhatAPushHoldsOnceTheRowIsLocked) {
  const auto id = insertDevice({{"dev_id", "'C-9'"}, {"kel", "'[0]'"}, {"fib", "'[0]'"}});
  bool lockedWhenAsked = false;
  // Called by the store while its own transaction is open, so this query uses the admin connection
  // to look at the lock from outside. NOWAIT makes the server fail at once when the row is locked.
  // Without it the query would wait for the store, which is itself waiting for this answer.
  const auto held = [&](std::string_view name) {
    try {
      admin().query("SELECT id FROM devices WHERE dev_id = 'C-9' FOR UPDATE NOWAIT");
    } catch (const std::runtime_error&) {
      lockedWhenAsked = true;
    }
    return name == "fib.json";
  };
  auto left = store().UpdateReportedConfigsByDevID("C-9", {{"fib.json", json("[1]")}, {"kel.json", json("[2]")}}, held);
  ASSERT_FALSE(left.error) << left.error->text();
  // The names left out come back to the caller as they were passed in, with their extension.
  EXPECT_EQ(left.value, std::vector<std::string>{"fib.json"});
  EXPECT_TRUE(lockedWhenAsked);
  EXPECT_EQ(deviceColumns(id, "fib, kel"), (std::vector<SqlCell>{"[0]", "[2]"}));
  expectDigestsMatchDocuments(admin(), "C-9");
}

// Writing to an unknown device is an error, unlike reading one, and creates no row. The device
// that does exist must keep its document and even its outdated digest.
TEST_F(StoreTest, UpdateConfigsOfUnknownDeviceWritesNothing) {
  const auto id = insertDevice({{"dev_id", "'C-6'"}, {"fib", "'[0]'"}, {"fib_md5", "'old'"}});
  const auto err = store().UpdateConfigsByDevID("C-404", {{"fib.json", json("[1]")}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->isNotFound());
  EXPECT_EQ(err->text(), "record not found");
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM devices"), "1");
  EXPECT_EQ(deviceColumns(id, "fib, fib_md5"), (std::vector<SqlCell>{"[0]", "old"}));
}

TEST_F(StoreTest, UpdateConfigsRefusedDocumentLeavesTheRowUntouched) {
  const auto id = insertDevice({{"dev_id", "'C-7'"},
                                {"kel", "'[0]'"},
                                {"fib", "'[0]'"},
                                {"kel_md5", "'old-kel'"},
                                {"fib_md5", "'old-fib'"},
                                {"nat_md5", "'old-nat'"}});
  // A snapshot of all columns, so any change is caught, including one to a digest. The old digests
  // match no document, so a recomputation that survived the refusal would show, even for nat,
  // which the call does not name.
  const auto before = deviceColumns(id, "*");
  // kel is valid and written in the same statement; fib is not JSON.
  const auto err = store().UpdateConfigsByDevID("C-7", {{"kel.json", json("[1]")}, {"fib.json", json("{not json")}});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->isNotFound());
  // The error names the refused column, so the caller can tell which document was at fault.
  EXPECT_NE(err->text().find("fib"), std::string::npos) << err->text();
  EXPECT_EQ(deviceColumns(id, "*"), before);
  // The store works on afterwards.
  EXPECT_FALSE(store().UpdateConfigsByDevID("C-7", {{"fib.json", json("[2]")}}));
  expectDigestsMatchDocuments(admin(), "C-7");
}

// A failure after the documents were written (here: the digest update) must
// not leave new documents behind old digests.
TEST_F(StoreTest, UpdateConfigsFailingDigestWriteKeepsOldDocumentsAndDigests) {
  const auto id = insertDevice({{"dev_id", "'C-8'"}, {"fib", "'[0]'"}, {"fib_md5", "'old'"}});
  const auto before = deviceColumns(id, "*");
  // A digest has 32 characters and no longer fits into 8, while the new document still does, so
  // the failure falls between the two writes. The present value, old, is short enough for the
  // change to succeed.
  admin().exec("ALTER TABLE devices MODIFY fib_md5 VARCHAR(8) NULL DEFAULT NULL");
  const auto err = store().UpdateConfigsByDevID("C-8", {{"fib.json", json("[1]")}});
  // Restored before the first ASSERT, which would return on failure and leave the narrow column to
  // later tests.
  admin().exec("ALTER TABLE devices MODIFY fib_md5 VARCHAR(64) NULL DEFAULT NULL");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("fib_md5"), std::string::npos) << err->text();
  EXPECT_EQ(deviceColumns(id, "*"), before);
}

// Device ids come from topics: whatever they hold is a value, never SQL.
TEST_F(StoreTest, HostileDeviceIdsMatchNothingAndChangeNothing) {
  const auto id = insertDevice({{"dev_id", "'D-1'"}, {"fib", "'[0]'"}, {"fib_md5", "'old'"}});
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('D-1', 'u')");
  // Several ids would hit the row of D-1 if they were pasted into SQL or cut short. The explicit
  // length 5 keeps the zero byte and the x behind it, where a C string would end at D-1. The last
  // two are invalid UTF-8 and a very long id.
  const std::string ids[] = {
      "' OR '1'='1",          "D-1' --", "D-1; DELETE FROM devices", std::string("D-1\0x", 5), "\xff\xfe",
      std::string(5000, 'D'),
  };
  const std::array<std::uint8_t, 16> uuid{};
  for (const auto& devId : ids) {
    SCOPED_TRACE(devId);
    const auto device = store().GetDeviceByDevId(devId);
    // Either outcome will do, since the server may refuse such a value or simply find no row. What
    // must not come back is a device.
    EXPECT_TRUE(device.error || device.value.DevId.empty());
    const auto applyFrom = store().GetApplyFromByDevId(devId);
    EXPECT_TRUE(applyFrom.error || applyFrom.value.DevId.empty());
    // This has to run before SaveUuidByDevId below, which may add a boot row for the same id and
    // would then let the lookup succeed.
    EXPECT_TRUE(store().GetUuidByDevId(devId).error);
    EXPECT_TRUE(store().UpdateConfigsByDevID(devId, {{"fib.json", json("[1]")}}));
    (void)store().SaveUuidByDevId(uuid, devId);  // may add the boot row of that id, nothing else
  }
  EXPECT_EQ(deviceColumns(id, "fib, fib_md5"), (std::vector<SqlCell>{"[0]", "old"}));
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM devices"), "1");
  // A uuid other than u would mean that one of the saves had reached the row of D-1.
  EXPECT_EQ(admin().scalar("SELECT uuid FROM boot_msgs WHERE dev_id = 'D-1'"), "u");
}

TEST(StoreWithoutDatabase, OperationsReportTheUnopenedDatabase) {
  db::Pool unopened(systemClock());
  // The pool is never opened, so each call has to return an error of its own instead of an empty
  // record that would read as an unregistered device.
  store::DeviceStore s(unopened, {}, systemClock());
  // A full 16 bytes, so the error from SaveUuidByDevId cannot come from its length check.
  const std::array<std::uint8_t, 16> uuid{};
  EXPECT_TRUE(s.GetDeviceByDevId("D").error);
  EXPECT_TRUE(s.GetApplyFromByDevId("D").error);
  EXPECT_TRUE(s.GetUuidByDevId("D").error);
  EXPECT_TRUE(s.SaveUuidByDevId(uuid, "D"));
  // Even with nothing to write the call needs the database, because it still recomputes the
  // digests.
  EXPECT_TRUE(s.UpdateConfigsByDevID("D", {}));
}

}  // namespace
}  // namespace tarnvale::testing
