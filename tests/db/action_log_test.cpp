#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace db {
namespace {

using namespace std::chrono;
using testing_support::sample_log;

class ActionLogs : public testing_support::StoreTest {
 protected:
  std::vector<std::string> processed() {
    return query_column(
        "SELECT path || '=' || fingerprint || '/' || restored FROM processed_files ORDER BY path");
  }
};

TEST_F(ActionLogs, LoggingKeepsProcessedFilesInStep) {
  exec_sql("INSERT INTO processed_files VALUES ('/src/a', 'old', 1), ('/dst/b', 'old', 1)");
  ASSERT_TRUE(log_action(sample_log("/src/a", "/dst/a")).has_value());
  EXPECT_EQ(processed(), (std::vector<std::string>{"/dst/a=ab/0", "/dst/b=old/1"}));

  // Replaced, restored reset.
  ASSERT_TRUE(log_action(sample_log("/src/c", "/dst/b", "cd")).has_value());
  // A delete: the source is forgotten.
  ASSERT_TRUE(log_action(sample_log("/dst/a", std::nullopt)).has_value());
  // No fingerprint: nothing added.
  ASSERT_TRUE(log_action(sample_log("/x", "/y", std::nullopt)).has_value());
  ASSERT_TRUE(log_action(sample_log("/same", "/same")).has_value());
  EXPECT_EQ(processed(), std::vector<std::string>{"/dst/b=cd/0"});
}

// An undo written ahead for a record that another undo settled first would be withdrawn
// when its move fails, and with it the first undo's "undone": it is refused instead.
TEST_F(ActionLogs, AnUndoIsWrittenAheadOnlyForARecordNotYetUndone) {
  const auto id = log_action(sample_log("/src/a", "/dst/a"));
  ASSERT_TRUE(id.has_value());
  const UndoableAction action{"/src/a", "/dst/a", "ab"};
  ASSERT_TRUE(log_undo_ahead(*id, action, common::FileIdentity{1, 2, std::nullopt, 3}).has_value());
  ASSERT_TRUE(forget_action_in_flight(*id).has_value());
  const auto rows = processed();

  const auto again = log_undo_ahead(*id, action, common::FileIdentity{1, 2, std::nullopt, 3});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Query returned no rows");
  EXPECT_TRUE(query_column("SELECT log_id FROM actions_in_flight").empty());
  EXPECT_EQ(query_column("SELECT undone FROM action_logs"), std::vector<std::string>{"1"});
  EXPECT_EQ(processed(), rows);
}

// Marks kept in the records under this process's batch: each is listed with its file and
// process, and forgetting the ended ones keeps an action that began before them and is
// still in flight.
TEST_F(ActionLogs, AMarkInItsRecordGoesOnlyOnceItsActionEnded) {
  const common::FileIdentity file{7, 8, 9, 10};
  const auto marked = [] {
    const auto marks = get_actions_in_flight().value();
    std::vector<std::string> found;
    for (const ActionInFlight& mark : marks) {
      found.push_back(mark.record ? mark.record->source_path : "no record");
    }
    return found;
  };
  const auto first = log_action_ahead(sample_log("/src/a", "/dst/a"), file);
  const auto second = log_action_ahead(sample_log("/src/b", "/dst/b"), file);
  const auto third = log_action_ahead(sample_log("/src/c", "/dst/c"), file);
  ASSERT_TRUE(first && second && third);
  const auto marks = get_actions_in_flight();
  ASSERT_TRUE(marks.has_value()) << marks.error();
  ASSERT_EQ(marks->size(), 3u);
  EXPECT_EQ(marks->front().file, file);
  EXPECT_EQ(marks->front().kind, InFlight::kAction);
  EXPECT_EQ(marks->front().process, common::this_process());

  note_action_ended(*second);
  note_action_ended(*third);
  ASSERT_TRUE(forget_ended_actions().has_value());
  EXPECT_EQ(marked(), std::vector<std::string>{"/src/a"});

  note_action_ended(*first);
  ASSERT_TRUE(forget_ended_actions().has_value());
  EXPECT_TRUE(marked().empty());
  ASSERT_TRUE(log_action_ahead(sample_log("/src/d", "/dst/d"), file).has_value());
  EXPECT_EQ(marked(), std::vector<std::string>{"/src/d"});
  // This process's batch is its own to forget.
  EXPECT_TRUE(get_flight_batches()->empty());
}

TEST_F(ActionLogs, StoredTimestampsUseAZeroOffsetAndOnlyNeededDigits) {
  const common::UtcTime second = sys_days{2024y / May / 1} + 10h;
  for (const common::UtcTime t : {second, second + 123ms, second + 5us}) {
    ActionLog log = sample_log("/a", "/b");
    log.timestamp = t;
    ASSERT_TRUE(log_action(log).has_value());
  }
  EXPECT_EQ(query_column("SELECT timestamp FROM action_logs ORDER BY id"),
            (std::vector<std::string>{"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00.123+00:00",
                                      "2024-05-01T10:00:00.000005+00:00"}));
  auto logs = get_recent_logs(-1);
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(logs->at(0).timestamp, second + 5us);
  ActionLog expected = sample_log("/a", "/b");
  expected.id = 3;
  expected.timestamp = second + 5us;
  EXPECT_EQ(logs->at(0), expected);
}

TEST_F(ActionLogs, RecentLogsAreTheHighestIdsAndClearingKeepsIdsGrowing) {
  for (int k = 0; k < 60; ++k) ASSERT_TRUE(log_action(sample_log("/a", "/b")).has_value());
  auto fifty = get_recent_logs(50);
  ASSERT_EQ(fifty->size(), 50u);
  EXPECT_EQ(fifty->front().id, 60);
  EXPECT_EQ(fifty->back().id, 11);
  EXPECT_EQ(get_recent_logs(-1)->size(), 60u);
  EXPECT_TRUE(get_recent_logs(0)->empty());

  ASSERT_TRUE(clear_logs().has_value());
  EXPECT_TRUE(get_recent_logs(-1)->empty());
  EXPECT_TRUE(get_weekly_stats(time_point_cast<nanoseconds>(system_clock::now()))->empty());
  EXPECT_EQ(processed().size(), 1u);
  EXPECT_EQ(*log_action(sample_log("/a", "/b")), 61);
}

TEST_F(ActionLogs, RowsThatCannotBeReadFailOrAreLeftOut) {
  ASSERT_TRUE(log_action(sample_log("/a", "/b")).has_value());
  ASSERT_TRUE(log_action(sample_log("/c", "/d")).has_value());
  // A timestamp another program wrote: the row is left out, the log stays usable.
  exec_sql("UPDATE action_logs SET timestamp='yesterday' WHERE id=1");
  auto logs = get_recent_logs(-1);
  ASSERT_TRUE(logs.has_value()) << logs.error();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ(logs->at(0).id, 2);
  exec_sql("UPDATE action_logs SET file_size=-1 WHERE id=2");
  EXPECT_EQ(get_recent_logs(-1).error(), "Integer -1 out of range at index 11");
}

// Another program may store a year that the clock's nanoseconds cannot hold: such a
// row is left out as an unreadable timestamp is, and the ends of the range are kept.
TEST_F(ActionLogs, TimestampsBeyondTheClocksRangeAreLeftOut) {
  const char* const stored[] = {
      "9999-12-31T23:59:59Z",
      "0001-01-01T00:00:00+00:00",
      "2262-04-11T23:47:16.854775807+00:00",
      "1677-09-21T00:12:43.145224192+00:00",
  };
  for (const char* timestamp : stored) {
    auto id = log_action(sample_log("/a", "/b"));
    ASSERT_TRUE(id.has_value()) << id.error();
    exec_sql(fmt::format("UPDATE action_logs SET timestamp='{}' WHERE id={}", timestamp, *id));
  }
  auto logs = get_recent_logs(-1);
  ASSERT_TRUE(logs.has_value()) << logs.error();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ(logs->at(0).id, 4);
  EXPECT_EQ(logs->at(0).timestamp, common::UtcTime::min());
  EXPECT_EQ(logs->at(1).id, 3);
  EXPECT_EQ(logs->at(1).timestamp, common::UtcTime::max());
  EXPECT_EQ(to_json(*logs)[0]["timestamp"], "1677-09-21T00:12:43.145224192Z");
}

TEST_F(ActionLogs, HugeSizesAreRefusedWithoutWritingAnything) {
  ActionLog log = sample_log("/a", "/b");
  log.file_size = 9223372036854775808ull;
  EXPECT_FALSE(log_action(log).has_value());
  EXPECT_TRUE(get_recent_logs(-1)->empty());
  EXPECT_TRUE(processed().empty());
}

TEST_F(ActionLogs, WeeklyStatsCountTheSevenDaysBeforeTheGivenInstant) {
  const common::UtcTime now = sys_days{2026y / March / 10} + hours{12} + 250ms;
  struct Row {
    nanoseconds age;
    const char* type;
    bool undone;
  };
  const Row rows[] = {
      {hours{0}, "Docs", false},      {hours{24 * 7} - 1ms, "Docs", false},
      {hours{24 * 7}, "Docs", false}, {hours{24 * 7 + 1}, "Docs", false},
      {hours{1}, "Images", false},    {hours{1}, "Images", true},
  };
  for (const Row& row : rows) {
    ActionLog log = sample_log("/a", "/b");
    log.timestamp = now - row.age;
    log.file_type = row.type;
    auto id = log_action(log);
    ASSERT_TRUE(id.has_value());
    if (row.undone) exec_sql("UPDATE action_logs SET undone=1 WHERE id=" + std::to_string(*id));
  }
  auto stats = get_weekly_stats(now);
  ASSERT_TRUE(stats.has_value());
  std::sort(stats->begin(), stats->end());
  EXPECT_EQ(*stats, (std::vector<std::pair<std::string, int64_t>>{{"Docs", 2}, {"Images", 1}}));
}

// An action of this process ended, and another process undid it before the mark went:
// the mark in the action's place is the other process's undo, which stays in flight.
TEST_F(ActionLogs, AnEndedActionsMarkGoesWithoutAnotherProcesssMarkInItsPlace) {
  const auto id = log_action_ahead(sample_log("/src/a", "/dst/a"), common::FileIdentity{});
  ASSERT_TRUE(id.has_value());
  note_action_ended(*id);
  // The other process's undo, as log_undo_ahead writes it there.
  exec_sql(fmt::format(
      "UPDATE action_logs SET undone = 1, flight_batch = NULL WHERE id = {0}; INSERT INTO "
      "actions_in_flight (log_id, pid, kind) VALUES ({0}, {1}, 'undo')",
      *id, ::getpid() + 1));

  ASSERT_TRUE(forget_ended_actions().has_value());
  const auto marks = get_actions_in_flight();
  ASSERT_TRUE(marks.has_value()) << marks.error();
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ(marks->front().kind, InFlight::kUndo);
  EXPECT_EQ(marks->front().process.pid, ::getpid() + 1);
}

}  // namespace
}  // namespace db
