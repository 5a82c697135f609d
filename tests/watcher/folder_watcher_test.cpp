#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "operations/operations.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"
#include "watcher/watcher_fixture.h"

namespace watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class FolderWatcherTest : public testing_support::WatcherTest {
 protected:
  // The waiting files as [folder, name] pairs, in text order.
  Pairs pending_files() {
    Pairs files;
    for (const auto& folder : watcher_->get_pending_files()) {
      for (const auto& name : folder.names) files.emplace_back(folder.folder, name);
    }
    std::ranges::sort(files);
    return files;
  }
  // A folder's event thread handles its events in order: once a file written last is
  // seen, every earlier event of that folder has been handled. In a "silent" folder the
  // sentinel is removed again, so the worker later drops it without a word.
  void wait_for_sentinel(const fs::path& folder, bool review_mode) {
    const std::string name = "zz-sentinel-" + std::to_string(++sentinels_) + ".pdf";
    write_file(folder / name, "s");
    ASSERT_TRUE(eventually([&] {
      if (!review_mode) return queued(folder / name);
      const Pairs files = pending_files();
      return std::ranges::count(files, name, &Pairs::value_type::second) > 0;
    }));
    if (!review_mode) fs::remove(folder / name);
  }

  int sentinels_ = 0;
};

TEST_F(FolderWatcherTest, AFileWrittenForAWhileIsOrganizedOnceAfterItsLastWrite) {
  set_grace(300);
  add_rule("Docs", {"pdf"});
  const fs::path in = add_folder("in", "silent");
  watch();

  const fs::path file = in / "report.pdf";
  const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "part one ", 9), 9);
  wait_for_sentinel(in, false);
  clock_->advance(200s);
  watcher_->tick();
  ASSERT_EQ(::write(fd, "part two", 8), 8);
  ::close(fd);
  wait_for_sentinel(in, false);
  const auto queue = watcher_->grace_queue();
  EXPECT_EQ(std::ranges::count(queue, file, &PendingFile::path), 1);
  EXPECT_EQ(std::ranges::find(queue, file, &PendingFile::path)->ready_at,
            clock_->monotonic_now() + 300s);

  clock_->advance(299s);
  watcher_->tick();
  EXPECT_TRUE(fs::exists(file));
  clock_->advance(1s);
  watcher_->tick();
  watcher_->tick();

  EXPECT_EQ(read_file(in / "Sorted/report.pdf"), "part one part two");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(events_named("file-organized").size(), 1u);
  EXPECT_EQ(events_named("file-organized")[0].payload["success"], true);
  EXPECT_EQ(app_->notifications().size(), 1u);
  EXPECT_FALSE(queued(file));
}

TEST_F(FolderWatcherTest, AManualFolderCollectsItsFilesAndAnnouncesEachChange) {
  add_rule("Docs", {"pdf"});
  const fs::path inbox = add_folder("inbox", "manual");
  write_file(inbox / "old.pdf", "already here");
  create_tray();
  watch();
  EXPECT_EQ(events_named("file-detected").size(), 1u);

  write_file(inbox / "new.pdf", "arrived");
  ASSERT_TRUE(eventually([&] { return events_named("file-detected").size() == 3; }))
      << "created and written: two announcements";
  { std::ofstream(inbox / "new.pdf", std::ios::app) << " and grew"; }
  ASSERT_TRUE(eventually([&] { return events_named("file-detected").size() == 4; }));
  EXPECT_EQ(events_named("file-detected").back().payload,
            (common::Json{{"file", "new.pdf"}, {"folder", inbox.string()}}));

  EXPECT_EQ(pending_files(), (Pairs{{inbox.string(), "new.pdf"}, {inbox.string(), "old.pdf"}}));
  EXPECT_EQ(app_->tray_tooltip(), "Tarnu – 2 files waiting");
  EXPECT_TRUE(watcher_->grace_queue().empty());
  clock_->advance(1h);
  watcher_->tick();
  EXPECT_TRUE(fs::exists(inbox / "new.pdf"));

  // A file deleted, and one the program placed there with its content unchanged, are
  // no longer waiting.
  fs::remove(inbox / "old.pdf");
  const fs::path placed = inbox / "placed.pdf";
  write_file(placed, "placed by a rule");
  ASSERT_TRUE(eventually([&] { return pending_files().size() == 2; }));
  db::ActionLog log;
  log.source_path = "/elsewhere/placed.pdf";
  log.destination_path = placed.string();
  log.action = "move";
  log.file_name = "placed.pdf";
  log.file_type = "Docs";
  log.trigger = "automatic";
  log.fingerprint = *operations::fingerprint(placed);
  ASSERT_TRUE(db::log_action(log).has_value());
  EXPECT_EQ(pending_files(), (Pairs{{inbox.string(), "new.pdf"}}));
  EXPECT_EQ(app_->tray_tooltip(), "Tarnu – 1 file waiting");
}

// The list is pruned in one pass over all its files: each one stays or goes by its own
// state and record, whatever the files around it do.
TEST_F(FolderWatcherTest, EachWaitingFileIsPrunedByItsOwnRecord) {
  create_tray();
  const fs::path inbox = add_folder("inbox", "manual");
  enum class Record { kNone, kPlaced, kRestored };
  struct Case {
    std::string stem;
    Record record;
    bool edited_since;
    bool deleted;
    bool stays;
  };
  const Case cases[] = {
      {"plain", Record::kNone, false, false, true},
      {"placed", Record::kPlaced, false, false, false},
      {"placed-edited", Record::kPlaced, true, false, true},
      {"restored", Record::kRestored, false, false, false},
      {"restored-edited", Record::kRestored, true, false, true},
      {"deleted", Record::kNone, false, true, false},
      {"deleted-placed", Record::kPlaced, false, true, false},
  };
  // Three files of each kind, so that files that go lie between files that stay in
  // whatever order the list keeps them.
  const auto name_of = [](const Case& c, int n) { return fmt::format("{}-{}.pdf", c.stem, n); };
  for (const Case& c : cases) {
    for (int n = 0; n < 3; ++n) write_file(inbox / name_of(c, n), "content of " + name_of(c, n));
  }
  watch();
  ASSERT_EQ(pending_files().size(), 3 * std::size(cases));

  Pairs staying;
  for (const Case& c : cases) {
    for (int n = 0; n < 3; ++n) {
      const fs::path file = inbox / name_of(c, n);
      const std::string print = *operations::fingerprint(file);
      if (c.record == Record::kPlaced) {
        db::ActionLog log;
        log.source_path = (folders_ / "elsewhere" / name_of(c, n)).string();
        log.destination_path = file.string();
        log.action = "move";
        log.file_name = name_of(c, n);
        log.file_type = "Docs";
        log.trigger = "manual";
        log.fingerprint = print;
        ASSERT_TRUE(db::log_action(log).has_value());
      } else if (c.record == Record::kRestored) {
        // The row undo writes for the file it put back.
        exec_sql("INSERT INTO processed_files (path, fingerprint, restored) VALUES ('" +
                 file.string() + "', '" + print + "', 1)");
      }
      if (c.edited_since) write_file(file, "edited since");
      if (c.deleted) fs::remove(file);
      if (c.stays) staying.emplace_back(inbox.string(), name_of(c, n));
    }
  }
  std::ranges::sort(staying);
  EXPECT_EQ(pending_files(), staying);
  EXPECT_EQ(app_->tray_tooltip(), fmt::format("Tarnu – {} files waiting", staying.size()));
  // What went is gone for good; what stayed is listed again.
  EXPECT_EQ(pending_files(), staying);
}

TEST_F(FolderWatcherTest, NamesThatAreNeverOrganizedCauseNoEvent) {
  for (const auto& [name, mode] : {std::pair{"silent", "silent"}, std::pair{"review", "suggest"}}) {
    const fs::path folder = add_folder(name, mode);
    write_file(folder / "baseline.pdf", "before only-new");
    auto folders = db::get_watched_folders();
    ASSERT_TRUE(folders.has_value());
    ASSERT_TRUE(db::set_only_new(*folders->back().id, true).has_value());
    write_file(folder / ".tarnuignore", "private.pdf\n");
  }
  watch();
  for (const auto& [name, review_mode] : {std::pair{"silent", false}, std::pair{"review", true}}) {
    const fs::path folder = folders_ / name;
    write_file(folder / "movie.mkv.part", "downloading");
    write_file(folder / "private.pdf", "listed");
    write_file(folder / "baseline.pdf", "written again");
    write_file(folder / "Thumbs.db", "system");
    fs::create_directory(folder / "Subfolder");
    write_file(folder / "Subfolder/inner.pdf", "not watched");
    wait_for_sentinel(folder, review_mode);
  }
  EXPECT_EQ(watcher_->grace_queue().size(), 1u);
  EXPECT_EQ(pending_files(), (Pairs{{(folders_ / "review").string(), "zz-sentinel-2.pdf"}}));
  for (const auto& event : events_named("file-detected")) {
    EXPECT_EQ(event.payload["file"], "zz-sentinel-2.pdf");
  }
}

TEST_F(FolderWatcherTest, ASuspiciousNameNeverReachesThePipeline) {
  add_rule("Anything", {"*"});
  const fs::path in = add_folder("in", "silent");
  watch();
  const fs::path file = in / "invoice.pdf.exe";
  write_file(file, "MZ");
  ASSERT_TRUE(eventually([&] { return !events_named("file-detected").empty(); }));
  EXPECT_EQ(pending_files(), (Pairs{{in.string(), "invoice.pdf.exe"}}));
  clock_->advance(1h);
  watcher_->tick();

  // Even handed to the queue by a flush, it is only warned about.
  watcher_->flush_manual_to_pending(in.string());
  clock_->advance(1h);
  watcher_->tick();
  EXPECT_EQ(events_named("file-warning"),
            (std::vector<lib::HeadlessApp::Event>{{"file-warning", file.string()}}));
  EXPECT_TRUE(events_named("file-organized").empty());
  EXPECT_EQ(read_file(file), "MZ");
}

TEST_F(FolderWatcherTest, RefreshRebuildsTheWatchesFromTheStore) {
  set_grace(60);
  const fs::path keep = add_folder("keep", "silent");
  const fs::path drop = add_folder("drop", "silent");
  const fs::path review = add_folder("review", "manual");
  write_file(keep / "k.pdf", "k");
  write_file(drop / "d.pdf", "d");
  write_file(review / "r.pdf", "r");
  watch();
  EXPECT_EQ(watcher_->watched_folders(),
            (std::vector<std::string>{drop.string(), keep.string(), review.string()}));

  auto folders = db::get_watched_folders();
  ASSERT_TRUE(folders.has_value());
  ASSERT_TRUE(db::remove_watched_folder(*(*folders)[1].id).has_value());
  clock_->advance(30s);
  ASSERT_TRUE(watcher_->refresh(app_).has_value());
  watcher_->finish_initial_scans();

  EXPECT_EQ(watcher_->watched_folders(),
            (std::vector<std::string>{keep.string(), review.string()}));
  EXPECT_EQ(watcher_->grace_queue(),
            (std::vector<PendingFile>{{keep / "k.pdf", clock_->monotonic_now() + 60s}}));
  EXPECT_EQ(pending_files(), (Pairs{{review.string(), "r.pdf"}}));
  EXPECT_EQ(events_named("file-detected").size(), 2u) << "announced again after the refresh";

  // The dropped folder's watch is gone; the kept one still works.
  write_file(drop / "late.pdf", "late");
  wait_for_sentinel(keep, false);
  EXPECT_FALSE(queued(drop / "late.pdf"));

  // A paused folder loses its watch and its files.
  ASSERT_TRUE(db::update_folder_mode(*(*folders)[0].id, "paused").has_value());
  ASSERT_TRUE(watcher_->refresh(app_).has_value());
  EXPECT_EQ(watcher_->watched_folders(), (std::vector<std::string>{review.string()}));
  EXPECT_TRUE(watcher_->grace_queue().empty());

  // So does a folder whose mode is none of the words, whatever it was before.
  ASSERT_TRUE(
      db::update_folder_mode(*(*folders)[2].id, db::FolderMode::from_text("Manual")).has_value());
  ASSERT_TRUE(watcher_->refresh(app_).has_value());
  EXPECT_TRUE(watcher_->watched_folders().empty());
  EXPECT_TRUE(watcher_->grace_queue().empty());
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(FolderWatcherTest, AFolderThatCannotBeWatchedStopsTheRestButNotTheWorker) {
  set_grace(0);
  add_rule("Docs", {"pdf"});
  const fs::path missing = folders_ / "missing";
  ASSERT_TRUE(db::add_watched_folder(missing.string(), "silent").has_value());
  const fs::path first = add_folder("first", "silent");
  const fs::path not_a_folder = folders_ / "file.pdf";
  write_file(not_a_folder, "a file where a folder was");
  ASSERT_TRUE(db::add_watched_folder(not_a_folder.string(), "silent").has_value());
  const fs::path third = add_folder("third", "silent");
  write_file(first / "a.pdf", "a");
  write_file(third / "c.pdf", "c");

  testing::internal::CaptureStderr();
  const auto watched = watcher_->watch_folders(app_);
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  watcher_->finish_initial_scans();
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error(),
            "Cannot watch " + not_a_folder.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(diagnostics, "[watcher] Skipping missing folder: " + missing.string() + "\n");
  EXPECT_EQ(watcher_->watched_folders(), (std::vector<std::string>{first.string()}));
  EXPECT_FALSE(queued(third / "c.pdf"));

  // Start-up ignores the error; the folders watched so far are still organized.
  ASSERT_TRUE(watcher_->worker_started());
  watcher_->tick();
  EXPECT_EQ(read_file(first / "Sorted/a.pdf"), "a");
  write_file(first / "b.pdf", "b");
  ASSERT_TRUE(eventually([&] {
    watcher_->tick();
    return fs::exists(first / "Sorted/b.pdf");
  }));
  EXPECT_TRUE(fs::exists(third / "c.pdf"));
}

// The number of inotify instances this process holds.
size_t inotify_instances() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;
    if (fs::read_symlink(entry.path(), gone) == "anon_inode:inotify") ++count;
  }
  return count;
}

// The per-user limit on inotify instances (often 128, shared with every other program)
// once stopped watching near the 123rd folder; all the folders share one instance now.
TEST_F(FolderWatcherTest, TwoHundredFoldersAreWatchedThroughOneInotifyInstance) {
  constexpr int kFolders = 200;
  std::vector<fs::path> folders;
  for (int i = 0; i < kFolders; ++i)
    folders.push_back(add_folder(fmt::format("f{:03}", i), "silent"));
  watch();
  EXPECT_EQ(watcher_->watched_folders().size(), static_cast<size_t>(kFolders));
  EXPECT_EQ(inotify_instances(), 1u);

  for (const int i : {0, 122, 123, 199}) write_file(folders[i] / "new.pdf", "n");
  EXPECT_TRUE(eventually([&] {
    return std::ranges::all_of(std::vector{0, 122, 123, 199},
                               [&](int i) { return queued(folders[i] / "new.pdf"); });
  }));
  EXPECT_EQ(watcher_->grace_queue().size(), 4u);

  // A refresh gives the instance back before it takes one again.
  ASSERT_TRUE(watcher_->refresh(app_).has_value());
  EXPECT_EQ(inotify_instances(), 1u);
  watcher_.reset();
  EXPECT_EQ(inotify_instances(), 0u);
}

TEST_F(FolderWatcherTest, TheWorkerStartsOnceTheFoldersCouldBeRead) {
  exec_sql("ALTER TABLE watched_folders RENAME TO hidden_folders");
  EXPECT_FALSE(watcher_->watch_folders(app_).has_value());
  EXPECT_FALSE(watcher_->worker_started());

  exec_sql("ALTER TABLE hidden_folders RENAME TO watched_folders");
  ASSERT_TRUE(watcher_->watch_folders(app_).has_value());
  EXPECT_TRUE(watcher_->worker_started());
  EXPECT_TRUE(watcher_->watched_folders().empty());
}

TEST_F(FolderWatcherTest, FlushMovesOneFoldersWaitingFilesToTheQueue) {
  set_grace(120);
  const fs::path b = add_folder("a/b", "manual");
  const fs::path c = add_folder("a/b/c", "manual");
  const fs::path bc = add_folder("a/bc", "manual");
  write_file(b / "x.pdf", "x");
  write_file(c / "y.pdf", "y");
  write_file(bc / "z.pdf", "z");
  create_tray();
  watch();

  // Written with a trailing "/", as an earlier version stored some folders, it is the
  // same folder.
  watcher_->flush_manual_to_pending(b.string() + "/");
  const std::vector<PendingFile> moved = {{b / "x.pdf", clock_->monotonic_now() + 120s}};
  EXPECT_EQ(watcher_->grace_queue(), moved);
  watcher_->flush_manual_to_pending(b.string());
  EXPECT_EQ(watcher_->grace_queue(), moved);
  EXPECT_EQ(app_->tray_tooltip(), "Tarnu – 2 files waiting");
  EXPECT_EQ(pending_files(), (Pairs{{c.string(), "y.pdf"}, {bc.string(), "z.pdf"}}));
}

// Rows of an earlier version, which stored the first run's Downloads folder as the
// desktop's entry wrote it, with a trailing "/": new files there are organized, and the
// waiting files of such a review folder are moved by its stored text.
TEST_F(FolderWatcherTest, FoldersStoredWithATrailingSeparatorWorkAsAnyOther) {
  set_grace(0);
  add_rule("Docs", {"pdf"});
  const fs::path downloads = folders_ / "Downloads";
  const fs::path inbox = folders_ / "Inbox";
  fs::create_directories(downloads);
  fs::create_directories(inbox);
  exec_sql(
      fmt::format("INSERT INTO watched_folders (path, enabled, mode) VALUES ('{}/', 1, 'silent'), "
                  "('{}//', 1, 'manual')",
                  downloads.string(), inbox.string()));
  watch();

  write_file(downloads / "report.pdf", "report");
  ASSERT_TRUE(eventually([&] { return queued(downloads / "report.pdf"); }));
  watcher_->tick();
  EXPECT_EQ(read_file(downloads / "Sorted/report.pdf"), "report");
  ASSERT_EQ(events_named("file-organized").size(), 1u);
  EXPECT_EQ(events_named("file-organized")[0].payload["success"], true);

  write_file(inbox / "letter.pdf", "letter");
  ASSERT_TRUE(eventually([&] { return !pending_files().empty(); }));
  EXPECT_EQ(pending_files(), (Pairs{{inbox.string(), "letter.pdf"}}));
  watcher_->flush_manual_to_pending(db::get_watched_folders()->at(1).path);
  EXPECT_TRUE(pending_files().empty());
  EXPECT_TRUE(queued(inbox / "letter.pdf"));
}

// A clock that lets a number of readings from other threads than the test's pass and
// holds the next ones until the test lets more through. The initial scan of a review folder
// reads it once for each file, before the file joins the waiting list, so the test can
// stop a scan in the middle of a folder.
class HeldClock final : public common::Clock {
 public:
  common::MonotonicTime monotonic_now() const override {
    if (std::this_thread::get_id() != test_thread_) {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.wait(lock, [&] { return passed_ < allowed_; });
      --waiting_;
      ++passed_;
    }
    return manual_.monotonic_now();
  }
  common::UtcTime utc_now() const override { return manual_.utc_now(); }

  // Lets that many more readings pass from now on, and holds the ones after them.
  void allow(int64_t readings) {
    std::lock_guard lock(mutex_);
    allowed_ = passed_ + readings;
    changed_.notify_all();
  }
  void let_all_pass() {
    std::lock_guard lock(mutex_);
    allowed_ = std::numeric_limits<int64_t>::max();
    changed_.notify_all();
  }
  // A reading is being held.
  bool holding() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  common::ManualClock manual_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int64_t waiting_ = 0;
  mutable int64_t passed_ = 0;
  int64_t allowed_ = 0;
};

// The threads of this process.
size_t thread_count() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

class InitialScanTest : public FolderWatcherTest {
 protected:
  void SetUp() override {
    FolderWatcherTest::SetUp();
    // A sanitizer may start a thread of its own when the process makes its first one;
    // with one made and ended first, that thread is counted here as well.
    std::thread([] {}).join();
    threads_before_ = thread_count();
    held_ = std::make_shared<HeldClock>();
    watcher_ = std::make_unique<FolderWatcher>(restored_, WatcherOptions{held_, 1h});
  }
  void TearDown() override {
    held_->let_all_pass();
    FolderWatcherTest::TearDown();
  }
  // A review folder of many files, named in the order in which they were written.
  fs::path big_folder(const std::string& name) {
    const fs::path folder = add_folder(name, "manual");
    for (int i = 0; i < kFiles; ++i) write_file(folder / fmt::format("file-{:04}.pdf", i), "x");
    return folder;
  }
  std::vector<std::string> announced_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& event : events_named("file-detected")) {
      if (event.payload["folder"] == folder.string()) names.push_back(event.payload["file"]);
    }
    return names;
  }

  static constexpr int kFiles = 500;
  std::shared_ptr<HeldClock> held_;
  size_t threads_before_ = 0;
};

TEST_F(InitialScanTest, CommandsAreAnsweredDuringTheScanAndSeeEachFileOnce) {
  const fs::path inbox = big_folder("inbox");
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(inbox)) listed.push_back(entry.path().filename());

  held_->allow(100);
  ASSERT_TRUE(watcher_->watch_folders(app_).has_value());
  ASSERT_TRUE(eventually([&] { return held_->holding(); })) << "no scan beside the caller";
  // The files found so far, each once, and only those.
  Pairs expected;
  for (size_t i = 0; i < 100; ++i) expected.emplace_back(inbox.string(), listed[i]);
  std::ranges::sort(expected);
  EXPECT_EQ(pending_files(), expected);
  EXPECT_EQ(announced_in(inbox).size(), 100u);

  // A file arriving meanwhile is seen by the watch or the scan, and listed once.
  write_file(inbox / "arrived.pdf", "new");
  held_->let_all_pass();
  watcher_->finish_initial_scans();
  wait_for_sentinel(inbox, true);
  const Pairs all = pending_files();
  EXPECT_EQ(all.size(), static_cast<size_t>(kFiles) + 2) << "every file, the new one, the sentinel";
  EXPECT_EQ(std::ranges::count(all, "arrived.pdf", &Pairs::value_type::second), 1);

  // Every file lying there at the start was announced once, in listing order.
  std::vector<std::string> scanned = announced_in(inbox);
  std::erase_if(scanned, [](const std::string& name) { return !name.starts_with("file-"); });
  EXPECT_EQ(scanned, listed);
}

TEST_F(InitialScanTest, AReWatchOrTheEndOfTheWatcherStopsTheScanMidFolder) {
  enum class Stop { kFolderRemoved, kWatcherDestroyed };
  for (const Stop stop : {Stop::kFolderRemoved, Stop::kWatcherDestroyed}) {
    SCOPED_TRACE(stop == Stop::kFolderRemoved ? "folder removed" : "watcher destroyed");
    const std::string tag = stop == Stop::kFolderRemoved ? "removed" : "destroyed";
    const fs::path big = big_folder("big-" + tag);
    const fs::path stays = add_folder("stays-" + tag, "manual");
    if (!watcher_) watcher_ = std::make_unique<FolderWatcher>(restored_, WatcherOptions{held_, 1h});
    held_->allow(10);
    ASSERT_TRUE(watcher_->watch_folders(app_).has_value());
    ASSERT_TRUE(eventually([&] { return held_->holding(); }));

    if (stop == Stop::kFolderRemoved) {
      auto folders = db::get_watched_folders();
      ASSERT_TRUE(folders.has_value());
      const auto stored = std::ranges::find(*folders, big.string(), &db::WatchedFolder::path);
      ASSERT_NE(stored, folders->end());
      ASSERT_TRUE(db::remove_watched_folder(*stored->id).has_value());
      held_->let_all_pass();
      ASSERT_TRUE(watcher_->refresh(app_).has_value());
      const size_t announced = announced_in(big).size();
      EXPECT_LT(announced, static_cast<size_t>(kFiles)) << "the scan ran to its end";
      watcher_->finish_initial_scans();
      wait_for_sentinel(stays, true);
      EXPECT_EQ(announced_in(big).size(), announced) << "announced after the re-watch";
      EXPECT_EQ(std::ranges::count(pending_files(), big.string(), &Pairs::value_type::first), 0);
    } else {
      held_->let_all_pass();
      watcher_.reset();
      EXPECT_LT(announced_in(big).size(), static_cast<size_t>(kFiles)) << "the scan ran to its end";
    }
    held_->allow(0);
  }
  watcher_.reset();
  EXPECT_EQ(thread_count(), threads_before_) << "a thread of the watcher outlived it";
}

}  // namespace
}  // namespace watcher
