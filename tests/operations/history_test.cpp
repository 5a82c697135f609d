#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/store_fixture.h"

namespace operations {
namespace {

using namespace std::chrono;

class HistoryTest : public testing_support::StoreTest {
 protected:
  int64_t add(std::string name, std::string rule, std::string extension, common::UtcTime at,
              std::optional<std::string> run_id) {
    db::ActionLog log;
    log.timestamp = at;
    log.source_path = "/home/u/Downloads/" + name;
    log.destination_path = "/home/u/Sorted/" + name;
    log.action = "move";
    log.file_name = std::move(name);
    log.file_type = std::move(rule);
    log.trigger = "manual";
    log.run_id = std::move(run_id);
    log.file_extension = std::move(extension);
    log.fingerprint = std::string(64, 'a');
    auto id = db::log_action(log);
    EXPECT_TRUE(id) << id.error();
    return *id;
  }

  std::vector<int64_t> ids(const HistoryFilter& filter) {
    auto found = history(filter);
    EXPECT_TRUE(found) << found.error();
    std::vector<int64_t> out;
    if (found) {
      for (const auto& log : *found) out.push_back(*log.id);
    }
    return out;
  }
};

TEST_F(HistoryTest, FilterFieldsSelectRecordsNewestFirst) {
  const common::UtcTime midnight_plus_two = sys_days{2026y / February / 28} + 22h;  // UTC
  const int64_t invoice = add("Überweisung.PDF", "Documents", "pdf", midnight_plus_two, "1-2-3");
  const int64_t photo = add("İzmir beach.jpg", "Photos", "jpg", midnight_plus_two - 1s, "1-2-3");
  const int64_t notes = add("notes.", "Text files", "", midnight_plus_two + 1h, std::nullopt);
  const int64_t scan = add("scan.JPG", "Scanned photos", "JPG", midnight_plus_two + 2h, "4-5-6");

  struct Case {
    const char* name;
    HistoryFilter filter;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {"no field set", {}, {scan, notes, photo, invoice}},
      {"name, upper-case query", {.query = "ÜBER"}, {invoice}},
      // Full mapping: "İ" lower-cases to "i" and a combining dot above.
      {"name, full lower-casing", {.query = "i\u0307zmir"}, {photo}},
      {"name, ASCII", {.query = "SCAN"}, {scan}},
      {"rule name part", {.rule = "PHOTO"}, {scan, photo}},
      {"extension with leading dots", {.extension = "..JPG"}, {scan, photo}},
      {"extension of dots only", {.extension = "..."}, {notes}},
      {"extension is whole", {.extension = "jp"}, {}},
      {"from is inclusive, offset applied",
       {.from = "2026-03-01T00:00:00+02:00"},
       {scan, notes, invoice}},
      {"to is inclusive, offset applied", {.to = "2026-02-28T17:59:59-04:00"}, {photo}},
      {"from and to",
       {.from = "2026-02-28T22:30:00Z", .to = "2026-03-01T00:00:00.000Z"},
       {scan, notes}},
      {"from after to", {.from = "2026-03-02T00:00:00Z", .to = "2026-03-01T00:00:00Z"}, {}},
      {"run id", {.run_id = "1-2-3"}, {photo, invoice}},
      {"run id byte for byte", {.run_id = "1-2-3 "}, {}},
      {"every set field must pass", {.rule = "photos", .run_id = "4-5-6"}, {scan}},
      {"fields combine", {.query = "i\u0307zmir", .run_id = "4-5-6"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.filter), c.expected) << c.name;
  }
}

// A bound past the times a record can hold means what it says rather than wrapping
// round to some time in between.
TEST_F(HistoryTest, BoundsBeyondTheClocksRangeLeaveEveryRecordInOrNone) {
  const int64_t early = add("a.pdf", "Documents", "pdf", common::UtcTime::min(), "1-2-3");
  const int64_t now = add("b.pdf", "Documents", "pdf", sys_days{2026y / March / 1}, "1-2-3");
  const int64_t late = add("c.pdf", "Documents", "pdf", common::UtcTime::max(), "1-2-3");
  struct Case {
    HistoryFilter filter;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {{.from = "9999-12-31T23:59:59Z"}, {}},
      {{.from = "2262-04-11T23:47:16.854775808Z"}, {}},
      {{.from = "2262-04-11T23:47:16.854775807Z"}, {late}},
      {{.to = "0001-01-01T00:00:00Z"}, {}},
      {{.to = "1677-09-21T00:12:43.145224191Z"}, {}},
      {{.to = "1677-09-21T00:12:43.145224192Z"}, {early}},
      {{.from = "0001-01-01T00:00:00Z"}, {late, now, early}},
      {{.to = "9999-12-31T23:59:59+23:59"}, {late, now, early}},
      {{.from = "0000-01-01T00:00:00Z", .to = "9999-12-31T23:59:59Z"}, {late, now, early}},
      {{.from = "2026-01-01T00:00:00Z", .to = "9999-12-31T23:59:59Z"}, {late, now}},
      {{.from = "0001-01-01T00:00:00Z", .to = "2026-12-31T00:00:00Z"}, {now, early}},
      {{.from = "9999-12-31T23:59:59Z", .to = "0001-01-01T00:00:00Z"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.filter), c.expected) << c.filter.from << " to " << c.filter.to;
  }
  // Still only texts that are not RFC 3339 are refused, far bound or not.
  EXPECT_EQ(history({.from = "9999-12-31T23:59:59Z", .to = "9999-12-31"}),
            common::fail("validation.date"));
  EXPECT_EQ(history({.from = "10000-01-01T00:00:00Z"}), common::fail("validation.date"));
}

// The tests made on the stored texts before a record is built answer as the record's
// own texts would: full lower-casing, and stored bytes that are not UTF-8 read as U+FFFD.
TEST_F(HistoryTest, StoredTextsAreComparedAsTheRecordHoldsThem) {
  const common::UtcTime at = sys_days{2026y / March / 1};
  const int64_t kiwi = add("KIWI.txt", "Fruit", "txt", at, "1-2-3");
  const int64_t kelvin = add("\u212Aelvin.txt", "Physics", "txt", at + 1s, "1-2-3");
  const int64_t broken = add("bad\xFF.dat", "Broken \xFE", "d\xFF", at + 2s, "4-5-6");
  struct Case {
    const char* name;
    HistoryFilter filter;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      // The Kelvin sign lower-cases to the ASCII "k", in the query and in the name.
      {"query lower-cases to ASCII", {.query = "\u212AIWI"}, {kiwi}},
      {"name lower-cases to ASCII", {.query = "KEL"}, {kelvin}},
      {"non-ASCII query, ASCII names", {.query = "kiwi\u00E9"}, {}},
      {"name not UTF-8", {.query = "D\uFFFD.D"}, {broken}},
      {"rule not UTF-8", {.rule = "en \uFFFD"}, {broken}},
      {"extension not UTF-8", {.extension = "D\uFFFD"}, {broken}},
      {"extension, bytes as stored", {.extension = "d\xFF"}, {}},
      {"run id with other fields", {.query = "txt", .run_id = "1-2-3"}, {kelvin, kiwi}},
      {"run id of no record", {.run_id = "7-8-9"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(c.filter), c.expected) << c.name;
  }
}

// A row that another program wrote with a timestamp that is not RFC 3339 is left out
// whatever the filter; a row with a column that is not text fails the query even when
// the filter would pass over it, as every listing does.
TEST_F(HistoryTest, UnreadableRowsAreLeftOutOrFailTheQuery) {
  const common::UtcTime at = sys_days{2026y / March / 1};
  const int64_t kept = add("a.pdf", "Documents", "pdf", at, "1-2-3");
  const int64_t undated = add("b.pdf", "Documents", "pdf", at, "1-2-3");
  exec_sql("UPDATE action_logs SET timestamp = 'yesterday' WHERE id = " + std::to_string(undated));
  EXPECT_EQ(ids({}), std::vector<int64_t>{kept});
  EXPECT_EQ(ids({.from = "2026-01-01T00:00:00Z"}), std::vector<int64_t>{kept});
  EXPECT_EQ(ids({.to = "2026-01-01T00:00:00Z"}), std::vector<int64_t>{});

  exec_sql("UPDATE action_logs SET file_type = x'41' WHERE id = " + std::to_string(undated));
  const auto found = history({.rule = "no such rule"});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), history({}).error());
}

TEST_F(HistoryTest, BoundsMustBeDateTimesWithOffset) {
  add("a.pdf", "Documents", "pdf", sys_days{2026y / March / 1}, "1-2-3");
  for (const char* bad : {"2026-03-01", "2026-03-01T00:00:00", "yesterday"}) {
    EXPECT_EQ(history({.from = bad}), common::fail("validation.date")) << bad;
    EXPECT_EQ(history({.to = bad}), common::fail("validation.date")) << bad;
  }
}

}  // namespace
}  // namespace operations
