/*
 * Checks how a device row becomes history entries: the digest of each document's text is compared
 * with the digest stored beside it, a difference becomes a change with both digests and the text,
 * and the changes become one INSERT with a flat list of parameters. The digests travel as a plain
 * list, so their order must be that of model::kDocumentNames.
 */
#include "store/history_record.h"

#include <gtest/gtest.h>

#include "model/documents.h"
#include "store/digest.h"

namespace tarnvale::store {
namespace {

// A re-read row: the given documents and stored digests, the rest empty.
model::Device row(const std::map<std::string, std::string>& docs, const std::map<std::string, std::string>& digests) {
  // Each known name gets an entry, empty where the case gives none, so that digestsOf can use at()
  // without throwing.
  model::Device d;
  for (const auto name : model::kDocumentNames) {
    const std::string n(name);
    d.Configs[n] = docs.contains(n) ? docs.at(n) : "";
    d.ConfigMd5s[n] = digests.contains(n) ? digests.at(n) : "";
  }
  return d;
}

// Digests computed from the texts, not the stored ones, one per name and in document order.
std::vector<std::string> digestsOf(const model::Device& d) {
  std::vector<std::string> out;
  for (const auto name : model::kDocumentNames) out.push_back(md5Hex(d.Configs.at(std::string(name))));
  return out;
}

TEST(HistoryRecord, ChangedDocuments) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> docs, digests;
    std::vector<std::string_view> changed;
  };
  const std::string emptyDigest = md5Hex("");
  // Only digests are compared. An empty document therefore counts as unchanged whether its stored
  // digest is missing or that of the empty text, and kel.json with the stored digest "old" counts
  // as changed whatever its text was before.
  const Case cases[] = {
      {"nothing stored, nothing reported", {}, {}, {}},
      {"empty documents with their digest", {}, {{"fib.json", emptyDigest}, {"kel.json", emptyDigest}}, {}},
      {"new document", {{"fib.json", "[1]"}}, {}, {"fib.json"}},
      {"same document", {{"fib.json", "[1]"}}, {{"fib.json", md5Hex("[1]")}}, {}},
      {"changed document", {{"fib.json", "[2]"}}, {{"fib.json", md5Hex("[1]")}}, {"fib.json"}},
      {"cleared document", {}, {{"nat.json", md5Hex("[1]")}}, {"nat.json"}},
      {"stale digest corrected", {{"kel.json", "{}"}}, {{"kel.json", "old"}}, {"kel.json"}},
      {"several, in document order", {{"firewall.json", "[]"}, {"kel.json", "{}"}}, {}, {"kel.json", "firewall.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto stored = row(c.docs, c.digests);
    const auto changes = changedDocuments(stored, digestsOf(stored));
    std::vector<std::string_view> names;
    for (const auto& ch : changes) names.push_back(ch.docName);
    EXPECT_EQ(names, c.changed);
  }
}

TEST(HistoryRecord, RowValues) {
  // Two changes: fib.json went from [1] to [2], and nat.json from [0] to empty.
  const auto stored = row({{"fib.json", "[2]"}}, {{"fib.json", md5Hex("[1]")}, {"nat.json", md5Hex("[0]")}});
  const auto changes = changedDocuments(stored, digestsOf(stored));
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].digestBefore, md5Hex("[1]"));
  EXPECT_EQ(changes[0].digestAfter, md5Hex("[2]"));
  EXPECT_EQ(changes[0].document, "[2]");
  EXPECT_EQ(changes[1].docName, "nat.json");
  EXPECT_EQ(changes[1].document, std::nullopt);  // cleared: NULL

  EXPECT_EQ(insertHistorySql(2),
            "INSERT INTO config_history (dev_id, doc_name, digest_before, digest_after, document, source, changed_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?, ?)");
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 40);
  const auto params = insertHistoryParams("D-1", changes, "report", at);
  // Seven values a row, so two changes give 14 and the second row starts at index 7: 9 is its
  // digest_before and 11 its document.
  ASSERT_EQ(params.size(), 14U);
  EXPECT_EQ(params[0], "D-1");
  EXPECT_EQ(params[1], "fib.json");
  EXPECT_EQ(params[5], "report");
  // The expected text comes from the formatter because local time depends on the machine's time
  // zone.
  EXPECT_EQ(params[6], db::formatLocalDateTime(at));
  EXPECT_EQ(params[9], md5Hex("[0]"));
  EXPECT_EQ(params[11], std::nullopt);
}

}  // namespace
}  // namespace tarnvale::store
