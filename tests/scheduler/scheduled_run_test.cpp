/*
 * Plays the scheduler's checks one by one: a test sets the manual clock to an instant, calls
 * check_and_run and looks at the events, the output, the records and the marks left behind. What
 * links one check to the next is last_runs_, which holds the day each slot last ran and the time
 * of the previous check. Between them they decide whether a slot is due, so the order of the
 * checks in a test matters. The last test runs a check on a second thread, beside a folder that
 * has stopped answering.
 */
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "common/common.h"
#include "db/db.h"
#include "lib/headless_app.h"
#include "scheduler/scheduler.h"
#include "support/eventually.h"
#include "support/hanging_fuse_folder.h"
#include "support/organize_fixture.h"
#include "support/temp_dir.h"

namespace scheduler {
namespace {

using namespace std::chrono;
using testing_support::read_file;
using testing_support::write_file;
using Slots = std::vector<std::optional<std::string>>;
using Marks = std::map<size_t, year_month_day>;

// A text that cannot be parsed fails the test but does not end it: the caller goes on with the
// default time.
common::UtcTime at(std::string_view rfc3339) {
  auto parsed = common::parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed.has_value()) << rfc3339;
  return parsed.value_or(common::UtcTime{});
}

// One check a minute from `first` up to and including `last`, as the thread makes them.
std::vector<common::UtcTime> every_minute(std::string_view first, std::string_view last) {
  std::vector<common::UtcTime> checks;
  // Steps in elapsed time, not in local time, so a clock change neither drops nor doubles a check.
  // From 01:50 CEST to 02:50 CET on 25 October is two hours, which gives 121 checks.
  for (auto check = at(first); check <= at(last); check += minutes{1}) checks.push_back(check);
  return checks;
}

// Checks under Berlin time, whose clocks in 2026 go forward on 29 March (02:00 CET
// becomes 03:00 CEST) and back on 25 October (03:00 CEST becomes 02:00 CET), against a
// real store, real folders and a recording application.
class ScheduledRunTest : public testing_support::OrganizeTest {
 protected:
  void SetUp() override {
    OrganizeTest::SetUp();
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library take up the zone just set.
    tzset();
    add_rule(testing_support::move_rule("Documents", "pdf", "Sorted"));
  }
  void TearDown() override {
    // An unset TZ is restored as unset, not as empty, because the two can mean different zones.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    OrganizeTest::TearDown();
  }

  void set_schedule(bool enabled, int64_t times_per_day, const Slots& times) {
    auto settings = db::get_settings();
    ASSERT_TRUE(settings.has_value());
    settings->schedule_enabled = enabled;
    settings->schedule_times_per_day = times_per_day;
    std::optional<std::string>* fields[] = {&settings->schedule_time_1, &settings->schedule_time_2,
                                            &settings->schedule_time_3, &settings->schedule_time_4};
    // Slots beyond the given list are cleared, so times from an earlier case do not survive in the
    // store.
    for (size_t i = 0; i < 4; ++i) *fields[i] = i < times.size() ? times[i] : std::nullopt;
    ASSERT_TRUE(db::update_settings(*settings).has_value());
  }

  // As after a start of the program: nothing ran, nothing was checked, nothing emitted.
  void fresh_start() {
    // Replaces the application together with the events it recorded. The store is not touched, so
    // settings, folders and records stay.
    app_.emplace();
    last_runs_.dates.clear();
    // Without a previous check the next one looks back one period, a minute, instead of back to
    // the last case.
    last_runs_.previous_check.reset();
  }

  // Makes a single check at the instant given, without the scheduler's thread, so no test has to
  // wait for real time.
  common::Status check_at(common::UtcTime instant) {
    clock_.set_utc(instant);
    return check_and_run(*app_, last_runs_, clock_);
  }
  common::Status check_at(std::string_view rfc3339) { return check_at(at(rfc3339)); }

  std::vector<common::Json> clean_done_payloads() const {
    std::vector<common::Json> payloads;
    for (const auto& event : app_->events()) {
      // Any other event fails the test here, but its payload is still collected, so the counts
      // stay honest.
      EXPECT_EQ(event.name, "scheduled-clean-done");
      payloads.push_back(event.payload);
    }
    return payloads;
  }

  std::filesystem::path add_folder(const std::string& name, const std::string& mode) {
    const auto path = files_ / name;
    // Made before it is watched, in contrast to the folder a test watches on purpose without
    // creating it.
    std::filesystem::create_directories(path);
    watch(path, mode);
    return path;
  }

  // Built at once, so a test that never calls fresh_start has an application too; optional, so
  // that fresh_start can build a new one in its place.
  std::optional<lib::HeadlessApp> app_{std::in_place};
  // The memory of the scheduler, owned by the caller of check_and_run and changed by it.
  LastRuns last_runs_;
  common::ManualClock clock_;

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(ScheduledRunTest, SlotWindowsAcrossChecks) {
  struct Case {
    std::string name;
    int64_t times_per_day;
    Slots times;
    // A slot is due when its time falls between the previous check and this one. From 07:59:59.5
    // to 08:01:00.1 the window contains 08:00, so a late check still runs it; a first check at
    // 08:01:30 looks back to 08:00:30 only and runs 08:01 but not 08:00.
    std::vector<common::UtcTime> checks;  // from a fresh start
    // Counted by events, one for each slot that ran, even when there was nothing to organize.
    size_t runs;
    // By slot index, counted from 0. The day is the slot's own, not that of the check: 23:59:30 on
    // 10 June, run at 00:00:20 on the 11th, is marked with the 10th.
    Marks marks;
    // Lines that must appear on stderr; a case without any expects stderr to be empty.
    std::vector<std::string> error_lines = {};
  };
  constexpr auto june10 = 2026y / June / 10;
  constexpr auto june11 = 2026y / June / 11;
  std::vector<common::UtcTime> spring_night =
      every_minute("2026-03-29T01:55:00+01:00", "2026-03-29T03:15:00+02:00");
  // One more check on the following day, when 02:30 exists again: it shows that the skipped hour
  // cost the slot one day and no more.
  spring_night.push_back(at("2026-03-30T02:30:20+02:00"));

  // A window may hold several instants of one slot. From 8 June 07:00 to 10 June 09:00 it holds
  // 08:00 three times, yet the slot runs once and is marked with the 10th. On 25 October 02:30
  // comes twice, an hour apart: the first one runs the slot and its mark holds back the second,
  // unless the program started after the first, as in the last case.
  const Case cases[] = {
      {"due until the end of its minute",
       1,
       {"08:00"},
       {at("2026-06-10T08:00:59+02:00")},
       1,
       {{0, june10}}},
      {"a check one minute late has passed it",
       1,
       {"08:00"},
       {at("2026-06-10T07:59:00+02:00"), at("2026-06-10T08:00:00+02:00"),
        at("2026-06-10T08:01:00+02:00")},
       1,
       {{0, june10}}},
      // The first check looks back one period: started at 08:00:30, it checks at 08:01:30.
      {"the first check after a start at 08:00:30",
       2,
       {"08:00", "08:01"},
       {at("2026-06-10T08:01:30+02:00")},
       1,
       {{1, june10}}},
      // A check at 07:59:59.5 that took 0.6 s is followed by one at 08:01:00.1.
      {"a late check still runs the slot it straddles",
       1,
       {"08:00"},
       {at("2026-06-10T07:59:59.5+02:00"), at("2026-06-10T08:01:00.1+02:00")},
       1,
       {{0, june10}}},
      // The 08:00 run took five minutes; the 08:01 slot fell inside it.
      {"a slot passed during a long run runs at the next check",
       2,
       {"08:00", "08:01"},
       {at("2026-06-10T08:00:30+02:00"), at("2026-06-10T08:06:30+02:00")},
       2,
       {{0, june10}, {1, june10}}},
      {"once a day, again the next day",
       1,
       {"08:00"},
       {at("2026-06-10T08:00:20+02:00"), at("2026-06-10T08:00:40+02:00"),
        at("2026-06-10T08:01:20+02:00"), at("2026-06-11T08:00:20+02:00")},
       2,
       {{0, june11}}},
      {"two slots at one time both run",
       2,
       {"08:00", "08:00"},
       {at("2026-06-10T08:00:20+02:00")},
       2,
       {{0, june10}, {1, june10}}},
      {"a slot just before midnight, checked just after",
       1,
       {"23:59:30"},
       {at("2026-06-10T23:59:20+02:00"), at("2026-06-11T00:00:20+02:00")},
       1,
       {{0, june10}}},
      {"after a sleep of two days the slot runs once",
       1,
       {"08:00"},
       {at("2026-06-08T07:00:00+02:00"), at("2026-06-10T09:00:00+02:00")},
       1,
       {{0, june10}}},
      {"an unset slot is passed over",
       2,
       {std::nullopt, "08:00"},
       {at("2026-06-10T08:00:20+02:00")},
       1,
       {{1, june10}}},
      {"times per day below 1 counts as 1",
       0,
       {"08:00", "08:00", "08:00", "08:00"},
       {at("2026-06-10T08:00:20+02:00")},
       1,
       {{0, june10}}},
      {"times per day above 4 counts as 4",
       7,
       {"08:00", "08:00", "08:00", "08:00"},
       {at("2026-06-10T08:00:20+02:00")},
       4,
       {{0, june10}, {1, june10}, {2, june10}, {3, june10}}},
      {"slots past times per day are ignored",
       2,
       {"08:00", "08:00", "08:00", "08:00"},
       {at("2026-06-10T08:00:20+02:00")},
       2,
       {{0, june10}, {1, june10}}},
      {"unusable times do not stop the later slots",
       4,
       {"25:00", " abc ", "8.00", "8:00"},
       {at("2026-06-10T08:00:20+02:00")},
       1,
       {{3, june10}},
       {"[scheduler] error: Invalid schedule time '25:00': the hour is out of range (0 to 23)\n",
        "[scheduler] error: Invalid schedule time ' abc ': the hour is not a number\n",
        "[scheduler] error: Invalid schedule time '8.00': a ':' is missing after the hour\n"}},
      {"a time in the skipped hour does not run that day; the next slot does",
       2,
       {"02:30", "03:10"},
       spring_night,
       2,
       {{0, 2026y / March / 30}, {1, 2026y / March / 29}},
       {"[scheduler] error: Invalid local time\n"}},
      {"a time in the repeated hour runs once",
       1,
       {"02:30"},
       every_minute("2026-10-25T01:50:00+02:00", "2026-10-25T02:50:00+01:00"),
       1,
       {{0, 2026y / October / 25}}},
      {"started between its two instants, the second one runs it",
       1,
       {"02:30"},
       every_minute("2026-10-25T02:40:00+02:00", "2026-10-25T02:50:00+01:00"),
       1,
       {{0, 2026y / October / 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_start();
    set_schedule(true, c.times_per_day, c.times);

    testing::internal::CaptureStderr();
    for (const auto check : c.checks) {
      EXPECT_TRUE(check_at(check).has_value());
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(clean_done_payloads().size(), c.runs);
    // The whole map is compared, so a mark for a slot that should not have run fails as well.
    EXPECT_EQ(last_runs_.dates, c.marks);
    for (const auto& line : c.error_lines) EXPECT_NE(errors.find(line), std::string::npos) << line;
    if (c.error_lines.empty()) {
      EXPECT_EQ(errors, "");
    }
  }
}

TEST_F(ScheduledRunTest, RunOrganizesEverySilentFolderOnceUnderOneRunId) {
  const auto inbox = add_folder("inbox", "silent");
  const auto downloads = add_folder("downloads", "silent");
  // A file in each kind of folder that a scheduled run must pass by: three other modes, and a
  // silent folder that is switched off below.
  const std::filesystem::path untouched[] = {
      add_folder("review", "manual") / "c.pdf",
      add_folder("suggested", "suggest") / "d.pdf",
      add_folder("paused", "paused") / "e.pdf",
      add_folder("disabled", "silent") / "f.pdf",
  };
  exec_sql("UPDATE watched_folders SET enabled=0 WHERE path LIKE '%/disabled'");
  // Watched but never created, like a drive that is not connected. The run must pass over it and
  // must not create it.
  watch(files_ / "unplugged", "silent");
  // A watched path that is a plain file: listing it fails, and that failure must be reported
  // without ending the run for the other folders.
  write_file(files_ / "not-a-folder", "");
  watch(files_ / "not-a-folder", "silent");

  write_file(inbox / "a.pdf", "alpha");
  // No rule matches it, so it stays and is missing from the count of 2.
  write_file(inbox / "notes.txt", "no rule for this");
  write_file(downloads / "b.pdf", "beta");
  for (const auto& path : untouched) write_file(path, "stays");
  set_schedule(true, 1, {"08:00"});

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(check_at("2026-06-10T08:00:20+02:00").has_value());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(read_file(inbox / "Sorted" / "a.pdf"), "alpha");
  EXPECT_EQ(read_file(downloads / "Sorted" / "b.pdf"), "beta");
  EXPECT_TRUE(std::filesystem::exists(inbox / "notes.txt"));
  for (const auto& path : untouched) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_FALSE(std::filesystem::exists(files_ / "unplugged"));

  const auto records = logs();
  // Has to stop the test on a mismatch, since front() below needs at least one record.
  ASSERT_EQ(records.size(), 2u);
  for (const db::ActionLog& log : records) {
    EXPECT_EQ(log.trigger.text(), "scheduled");
    EXPECT_EQ(log.run_id, records.front().run_id);
  }

  // One event for the whole run, with the files of both folders added up, not one per folder.
  EXPECT_EQ(clean_done_payloads(), std::vector{common::Json::parse(R"({"organized":2})")});
  EXPECT_EQ(out,
            "[scheduler] running scheduled organization\n"
            "[scheduler] organized 2 files\n");
  EXPECT_NE(errors.find("[scheduler] failed to clean " + (files_ / "not-a-folder").string() +
                        ": Not a directory (os error 20)\n"),
            std::string::npos)
      << errors;
}

// A run with nothing to do is still announced and still sends its event, with a count of 0.
TEST_F(ScheduledRunTest, RunWithoutSilentFoldersStillReportsNothingOrganized) {
  add_folder("review", "manual");
  set_schedule(true, 1, {"08:00"});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(check_at("2026-06-10T08:00:20+02:00").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[scheduler] running scheduled organization\n"
            "[scheduler] organized 0 files\n");
  EXPECT_EQ(clean_done_payloads(), std::vector{common::Json::parse(R"({"organized":0})")});
}

TEST_F(ScheduledRunTest, SwitchedOffItIsSilentAndDoesNotCatchUpWhenSwitchedOn) {
  set_schedule(false, 1, {"08:00"});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check_at("2026-06-10T08:00:20+02:00").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  set_schedule(true, 1, {"08:00"});
  // The window of this check begins at 08:00:20, after the slot's time, so switching the schedule
  // on does not make up for 08:00. The slot runs the next day.
  EXPECT_TRUE(check_at("2026-06-10T08:01:20+02:00").has_value());
  EXPECT_TRUE(app_->events().empty());
  EXPECT_TRUE(check_at("2026-06-11T08:00:20+02:00").has_value());
  EXPECT_EQ(clean_done_payloads().size(), 1u);
}

TEST_F(ScheduledRunTest, SlotMovedLaterAfterItRanWaitsForTheNextDay) {
  set_schedule(true, 1, {"08:00"});
  EXPECT_TRUE(check_at("2026-06-10T08:00:20+02:00").has_value());
  // The mark belongs to the slot's position, not to its time: slot 0 already has 10 June, so its
  // new time is not used until the 11th.
  set_schedule(true, 1, {"09:00"});
  EXPECT_TRUE(check_at("2026-06-10T09:00:20+02:00").has_value());
  EXPECT_EQ(clean_done_payloads().size(), 1u);
  EXPECT_TRUE(check_at("2026-06-11T09:00:20+02:00").has_value());
  EXPECT_EQ(clean_done_payloads().size(), 2u);
}

// A check that fails on the store keeps its window open: the slot runs, once, at the
// first check that can read the store again.
TEST_F(ScheduledRunTest, StoreFailureLeavesTheSlotForTheNextCheck) {
  // The two tables fail at different depths: the first before the schedule is known, the second
  // when the folders of a due run are looked up.
  for (const std::string table : {"settings", "watched_folders"}) {
    SCOPED_TRACE(table);
    fresh_start();
    set_schedule(true, 2, {"07:59", "08:00"});
    // Runs the 07:59 slot and sets the previous check to 07:59:30, the start of the window that
    // has to stay open.
    EXPECT_TRUE(check_at("2026-06-10T07:59:30+02:00").has_value());
    const size_t before = app_->events().size();

    exec_sql("ALTER TABLE " + table + " RENAME TO hidden");
    testing::internal::CaptureStdout();
    const auto failed = check_at("2026-06-10T08:00:30+02:00");
    // Discarded, because the run may have announced itself before it failed.
    testing::internal::GetCapturedStdout();
    // Renamed back before the first ASSERT, so a failure there does not leave the table hidden.
    exec_sql("ALTER TABLE hidden RENAME TO " + table);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("no such table: " + table), std::string::npos) << failed.error();
    // Slot 1 must not be marked by the failed check, or it would count as done for the day.
    EXPECT_EQ(last_runs_.dates.count(1), 0u);

    // The window still starts at 07:59:30 and so contains 08:00. Had the failed check moved it to
    // 08:00:30, the slot would be lost.
    EXPECT_TRUE(check_at("2026-06-10T08:01:30+02:00").has_value());
    // The slot is marked by now, so this check adds no second run.
    EXPECT_TRUE(check_at("2026-06-10T08:02:30+02:00").has_value());
    EXPECT_EQ(app_->events().size(), before + 1);
    EXPECT_EQ(last_runs_.dates.count(1), 1u);
  }
}

// A folder whose file system stops answering, before its scan or at the opening of its
// file, holds neither the run nor operations::OPERATION_LOCK: it is left for the next run
// with one line, the next folder is organized, a scan of another folder answers while the
// run waits for the held look, and the held folder's file stays where it is.
TEST_F(ScheduledRunTest, AFolderThatDoesNotAnswerIsLeftForTheNextRun) {
  using testing_support::HangingFuseFolder;
  // Waiting for zero seconds only asks for the state and does not block.
  const auto ready = [](const auto& future) {
    return future.wait_for(seconds{0}) == std::future_status::ready;
  };
  for (const auto& [hangs, tag] : {std::pair{HangingFuseFolder::kEverything, "everything"},
                                   std::pair{HangingFuseFolder::kItsContents, "contents"}}) {
    SCOPED_TRACE(tag);
    // Drops the folders of the round before, among them its share, so this round meets only its
    // own.
    exec_sql("DELETE FROM watched_folders");
    // The store keeps the records of the first round; they are cut off further down by this count,
    // which relies on logs() listing older records first.
    const size_t earlier_records = logs().size();
    const auto share = files_ / fmt::format("share-{}", tag);
    const auto flag = files_ / fmt::format("hang-{}", tag);
    // While this file exists the folder hangs; removing it lets the folder answer again.
    write_file(flag, "");
    HangingFuseFolder hanging(files_.path(), share, flag, hangs);
    if (hanging.unusable()) GTEST_SKIP() << *hanging.unusable();
    watch(share, "silent");
    const auto inbox = add_folder(fmt::format("inbox-{}", tag), "silent");
    const auto review = add_folder(fmt::format("review-{}", tag), "manual");
    write_file(inbox / "a.pdf", "alpha");
    write_file(review / "c.pdf", "gamma");
    set_schedule(true, 1, {"08:00"});
    fresh_start();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // On a thread of its own, so that the test can act while the run waits for the share.
    auto run =
        std::async(std::launch::async, [&] { return check_at("2026-06-10T08:00:20+02:00"); });
    // The scan may start only once a request is really held, or it could finish before the run
    // reaches the share and prove nothing.
    EXPECT_TRUE(testing_support::eventually([&] { return hanging.held(); }));
    // A separate clock, because the run on the other thread uses clock_.
    const common::ManualClock scan_clock;
    auto scan = std::async(std::launch::async,
                           [&] { return commands::scan_folder_cmd(review.string(), scan_clock); });
    // Both have to finish while the flag is still there, which shows that neither waits for the
    // share to answer.
    EXPECT_TRUE(testing_support::eventually([&] { return ready(scan); }));
    EXPECT_TRUE(testing_support::eventually([&] { return ready(run); }));
    // Lets the share answer again; the look at "late.pdf" that follows would otherwise hang as
    // well.
    std::filesystem::remove(flag);
    EXPECT_TRUE(std::filesystem::exists(share / "late.pdf"));
    // Ends what still waits for the server if the run or the scan was held.
    hanging.stop();
    // Called after the server has stopped, so get() does not wait for a folder that never answers.
    EXPECT_TRUE(run.get().has_value());
    const auto scanned = scan.get();
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    EXPECT_EQ(scanned->size(), 1u);
    EXPECT_EQ(read_file(inbox / "Sorted" / "a.pdf"), "alpha");
    EXPECT_EQ(read_file(review / "Sorted" / "c.pdf"), "gamma");
    std::vector<std::string> scheduled;
    const auto records = logs();
    for (const db::ActionLog& log : std::span(records).subspan(earlier_records)) {
      // The scan also organized a file and left a record, so only those with the scheduled trigger
      // belong to the run.
      if (log.trigger.text() == "scheduled") scheduled.push_back(log.source_path);
    }
    EXPECT_EQ(scheduled, std::vector{(inbox / "a.pdf").string()});
    const std::string left = "[scheduler] The folder does not answer: " + share.string() +
                             "; it is left for the next run\n";
    EXPECT_NE(errors.find(left), std::string::npos) << errors;
    // The first and the last place are the same, so the line appears exactly once.
    EXPECT_EQ(errors.find(left), errors.rfind(left)) << errors;
    EXPECT_NE(out.find("[scheduler] organized 1 files\n"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace scheduler
