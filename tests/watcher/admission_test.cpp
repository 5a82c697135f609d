/*
 * Drives handle_watch_event directly, with no kernel watch or event thread, and checks where a
 * file ends up: in the grace queue, on the waiting list, or nowhere. A test writes real files,
 * hands over events for them through bindings that share the fixture's queue, list, app and clock,
 * then reads those objects back. Because the handler looks at the disk and the stored folder
 * settings, files and settings must be in place before the event is delivered. Time moves only
 * when a test advances the clock, so due times can be compared exactly.
 */
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"
#include "watcher/watcher_fixture.h"

namespace watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::write_file;

// The handler of one folder's watch, fed with events by hand over real files.
class AdmissionTest : public testing_support::WatcherTest {
 protected:
  // The review mode is passed in separately from the mode stored for the folder, so a folder
  // stored as "silent" can be run through either route. Successive calls share the same queue and
  // lists, so state carries over from one set of bindings to the next.
  FolderBindings bindings(const fs::path& folder, bool review_mode) {
    return FolderBindings{app_, queue_, waiting_, restored_, clock_, review_mode, folder.string()};
  }
  // Only delivers the event and creates nothing on disk. The path must already exist for the file
  // to be admitted.
  void created(const FolderBindings& folder, const fs::path& path) {
    handle_watch_event(folder, WatchEvent{EventKind::kCreate, {path}});
  }

  std::shared_ptr<GraceQueue> queue_ = std::make_shared<GraceQueue>();
  std::shared_ptr<WaitingList> waiting_ = std::make_shared<WaitingList>();
};

TEST_F(AdmissionTest, NamesThatAreNeverOrganizedCauseNothing) {
  for (const bool review_mode : {false, true}) {
    const fs::path folder = add_folder(review_mode ? "manual" : "silent", "silent");
    // Must be written before only-new is switched on, which makes it part of the baseline. The
    // files written afterwards are not covered by the baseline, so they have to be refused for
    // other reasons.
    write_file(folder / "old.pdf", "baseline");
    auto folders = db::get_watched_folders();
    ASSERT_TRUE(folders.has_value());
    // The folder just added is expected last; on the second pass the store already holds the first
    // pass's folder as well.
    ASSERT_TRUE(db::set_only_new(*folders->back().id, true).has_value());
    write_file(folder / ".tarnuignore", "secret.pdf\n");
    for (const char* name : {"report.pdf.part", ".hidden.pdf", "secret.pdf", "fresh.pdf"}) {
      write_file(folder / name, "x");
    }
    // The name alone would be acceptable, so this entry has to be refused for being a directory.
    fs::create_directory(folder / "sub.pdf");
    const FolderBindings bound = bindings(folder, review_mode);

    for (const char* name : {"report.pdf.part", ".hidden.pdf", "secret.pdf", "old.pdf", "sub.pdf",
                             "missing.pdf", ".tarnuignore"}) {
      created(bound, folder / name);
    }
    // fresh.pdf is admissible, as the end of the loop shows, so silence here is due to the kind of
    // event and not to the file.
    handle_watch_event(bound, WatchEvent{EventKind::kAccess, {folder / "fresh.pdf"}});
    handle_watch_event(bound, WatchEvent{EventKind::kOther, {folder / "fresh.pdf"}});
    handle_watch_event(bound, common::fail("Too many open files (os error 24)"));
    EXPECT_TRUE(queue_->entries().empty()) << review_mode;
    EXPECT_EQ(waiting_->size(), 0u) << review_mode;
    EXPECT_TRUE(app_->records().empty()) << review_mode;

    // The same folder still admits an ordinary file.
    created(bound, folder / "fresh.pdf");
    // The sum covers both modes: a silent folder fills the queue, a review folder the waiting
    // list.
    EXPECT_EQ(queue_->entries().size() + waiting_->size(), 1u) << review_mode;
    // Both containers outlive the pass, and a leftover entry would fail the emptiness checks of
    // the next one.
    queue_->clear();
    waiting_->clear();
  }
}

// Once a refresh has closed the gate of a watch or scan it superseded, a file that one
// of them was admitting meanwhile goes nowhere, and is not announced.
TEST_F(AdmissionTest, AClosedGateAdmitsNothing) {
  for (const bool review_mode : {false, true}) {
    const fs::path folder = add_folder(review_mode ? "review" : "in", "silent");
    write_file(folder / "late.pdf", "x");
    const FolderBindings bound = bindings(folder, review_mode);
    bound.gate->close();
    created(bound, folder / "late.pdf");
    EXPECT_TRUE(queue_->entries().empty()) << review_mode;
    EXPECT_EQ(waiting_->size(), 0u) << review_mode;
    EXPECT_TRUE(app_->records().empty()) << review_mode;
  }
}

TEST_F(AdmissionTest, AFileIsDueAGracePeriodAfterItsLatestEvent) {
  const fs::path folder = add_folder("in", "silent");
  const FolderBindings bound = bindings(folder, false);
  write_file(folder / "a.pdf", "a");
  write_file(folder / "b.pdf", "b");
  set_grace(300);
  created(bound, folder / "a.pdf");
  created(bound, folder / "b.pdf");
  clock_->advance(100s);
  handle_watch_event(bound, WatchEvent{EventKind::kModify, {folder / "a.pdf"}});

  // Once in the queue, behind the file that was quiet since.
  const auto now = clock_->monotonic_now();
  // With t the time of creation, now is t+100s. b.pdf keeps t+300s, which is now+200s, while the
  // write moves a.pdf from t+300s to t+400s, which is now+300s. The queue is therefore ordered by
  // due time, not by arrival.
  EXPECT_EQ(queue_->entries(), (std::vector<PendingFile>{{folder / "b.pdf", now - 100s + 300s},
                                                         {folder / "a.pdf", now + 300s}}));
  EXPECT_EQ(queue_->take_due(now + 299s),
            (std::vector<PendingFile>{{folder / "b.pdf", now - 100s + 300s}}));
  // Taking b.pdf removed it, so the same moment yields nothing more. The next check shows that the
  // limit is inclusive: a.pdf is due at exactly now+300s.
  EXPECT_EQ(queue_->take_due(now + 299s), std::vector<PendingFile>{});
  EXPECT_EQ(queue_->take_due(now + 300s),
            (std::vector<PendingFile>{{folder / "a.pdf", now + 300s}}));
}

TEST_F(AdmissionTest, TheEndOfADownloadsCompanionStartsItsQuietPeriod) {
  const fs::path folder = add_folder("in", "silent");
  const auto bound = bindings(folder, false);
  set_grace(300);
  write_file(folder / "video.mp4", "whole");
  for (const char* companion : {"video.mp4.aria2", "video.mp4.part"}) {
    // Emptied each time so that the companion's removal alone has to queue the video, for which no
    // event of its own is ever delivered.
    queue_->clear();
    handle_watch_event(bound, WatchEvent{EventKind::kRemove, {folder / companion}});
    EXPECT_EQ(queue_->entries(),
              (std::vector<PendingFile>{{folder / "video.mp4", clock_->monotonic_now() + 300s}}))
        << companion;
  }
  // Another name's removal, or a companion's arrival, is nothing to the file.
  queue_->clear();
  handle_watch_event(bound, WatchEvent{EventKind::kRemove, {folder / "video.mp4.bak"}});
  handle_watch_event(bound, WatchEvent{EventKind::kCreate, {folder / "video.mp4.part"}});
  // The suffix is that of a companion, but there is no other.mp4 on disk to queue.
  handle_watch_event(bound, WatchEvent{EventKind::kRemove, {folder / "other.mp4.part"}});
  EXPECT_EQ(queue_->entries(), std::vector<PendingFile>{});
}

TEST_F(AdmissionTest, StoredGracePeriodsOutsideTheEditorsRangeStayUsable) {
  const fs::path folder = add_folder("in", "silent");
  write_file(folder / "a.pdf", "a");
  const auto now = clock_->monotonic_now();
  const struct {
    int64_t grace;
    common::MonotonicTime ready_at;
  } cases[] = {
      {0, now},
      {604800, now + 604800s},
      {-5, now},
      {std::numeric_limits<int64_t>::min(), now},
      {std::numeric_limits<int64_t>::max(), common::MonotonicTime::max()},
  };
  // The queue is deliberately not cleared between cases. Each event must replace the file's single
  // entry, even with an earlier time: going from 604800 to -5 pulls it from now+604800s back to
  // now. Negative periods count as zero, and one too large to add to the clock ends at the latest
  // representable time instead of wrapping round.
  for (const auto& c : cases) {
    set_grace(c.grace);
    created(bindings(folder, false), folder / "a.pdf");
    ASSERT_EQ(queue_->entries().size(), 1u);
    EXPECT_EQ(queue_->entries()[0].ready_at, c.ready_at) << c.grace;
  }

  // Settings that cannot be read: five minutes.
  exec_sql("DELETE FROM settings");
  created(bindings(folder, false), folder / "a.pdf");
  EXPECT_EQ(queue_->entries()[0].ready_at, now + 300s);
}

TEST_F(AdmissionTest, ReviewFoldersAndSuspiciousNamesGoToTheWaitingList) {
  const fs::path manual = add_folder("manual", "manual");
  const fs::path silent = add_folder("silent", "silent");
  write_file(manual / "x.pdf", "x");
  // The folder is silent, so it is the double extension that sends this file to the waiting list
  // instead of the queue.
  write_file(silent / "invoice.pdf.exe", "MZ");
  create_tray();

  created(bindings(manual, true), manual / "x.pdf");
  handle_watch_event(bindings(manual, true), WatchEvent{EventKind::kModify, {manual / "x.pdf"}});
  created(bindings(silent, false), silent / "invoice.pdf.exe");

  EXPECT_TRUE(queue_->entries().empty());
  EXPECT_EQ(waiting_->size(), 2u);
  // Every admitted event announces the file again, with the folder as stored.
  EXPECT_EQ(events_named("file-detected"),
            (std::vector<lib::HeadlessApp::Event>{
                {"file-detected", {{"file", "x.pdf"}, {"folder", manual.string()}}},
                {"file-detected", {{"file", "x.pdf"}, {"folder", manual.string()}}},
                {"file-detected", {{"file", "invoice.pdf.exe"}, {"folder", silent.string()}}},
            }));
  // Three announcements but two files: the repeated event for x.pdf does not add a second entry,
  // and the count spans both folders.
  EXPECT_EQ(app_->tray_tooltip(), "Tarnu – 2 files waiting");
}

// The waiting list and the page know files by their path text, which cannot name such
// a file: it is left in place, said once when it arrives and not again for its writes.
TEST_F(AdmissionTest, NamesThatAreNotUtf8AreLeftInPlaceWithOneLine) {
  for (const bool review_mode : {false, true}) {
    const fs::path folder = add_folder(review_mode ? "manual" : "silent", "silent");
    // The byte E9 opens a multi-byte sequence in UTF-8, and the "." after it cannot continue one,
    // so the name is invalid. In the expected message that byte appears as U+FFFD.
    const fs::path file = folder / "caf\xE9.pdf";
    write_file(file, "x");
    const FolderBindings bound = bindings(folder, review_mode);

    // The capture spans all three events, so the exact comparison below also proves that the two
    // writes print nothing.
    testing::internal::CaptureStderr();
    created(bound, file);
    handle_watch_event(bound, WatchEvent{EventKind::kModify, {file}});
    handle_watch_event(bound, WatchEvent{EventKind::kModify, {file}});
    const std::string diagnostics = testing::internal::GetCapturedStderr();

    EXPECT_EQ(diagnostics, "[watcher] " + (folder / "caf\uFFFD.pdf").string() +
                               " was left in place: its path is not valid UTF-8\n");
    EXPECT_TRUE(queue_->entries().empty()) << review_mode;
    EXPECT_EQ(waiting_->size(), 0u) << review_mode;
    EXPECT_TRUE(app_->records().empty()) << review_mode;
  }
}

TEST_F(AdmissionTest, AFileRestoredByUndoIsLeftAloneForFiveSeconds) {
  const fs::path folder = add_folder("in", "silent");
  const fs::path file = folder / "back.pdf";
  write_file(file, "restored");
  restored_->mark(file.string(), clock_->monotonic_now());

  created(bindings(folder, false), file);
  // At 4.9 seconds the file is still ignored and its mark kept. The ignored events do not extend
  // the mark, since 0.1 seconds later, at exactly 5 seconds, the file is admitted and the mark
  // dropped.
  clock_->advance(4900ms);
  created(bindings(folder, false), file);
  EXPECT_TRUE(queue_->entries().empty());
  EXPECT_TRUE(restored_->contains(file.string()));

  clock_->advance(100ms);
  created(bindings(folder, false), file);
  EXPECT_EQ(queue_->entries().size(), 1u);
  EXPECT_FALSE(restored_->contains(file.string()));
}

TEST_F(AdmissionTest, ARemovedBaselineFileNoLongerHidesANewFileOfThatName) {
  const fs::path folder = add_folder("in", "silent");
  const fs::path file = folder / "report.pdf";
  write_file(file, "old");
  auto folders = db::get_watched_folders();
  ASSERT_TRUE(folders.has_value());
  // Puts the existing report.pdf into the baseline, which would hide events for that name, as
  // old.pdf shows in the first test.
  ASSERT_TRUE(db::set_only_new(*folders->back().id, true).has_value());

  fs::remove(file);
  // This event is what lifts the baseline's hold on the name. The new file is then handled through
  // freshly made bindings, so the change must not depend on the FolderBindings value that received
  // the removal.
  handle_watch_event(bindings(folder, false), WatchEvent{EventKind::kRemove, {file}});
  write_file(file, "new");
  created(bindings(folder, false), file);
  EXPECT_EQ(queue_->entries().size(), 1u);
}

}  // namespace
}  // namespace watcher
