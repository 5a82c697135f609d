// Kills a child process at random moments of every road that moves a user's files (a
// folder scan, a preview applied, undo, an archive import, the watcher's automatic
// moves), on one file system and across two, and checks after a restart that every file
// is exactly once where the history says it is. TARNU_CRASH_KILLS sets the number of
// kills, shared among the roads (make crash-test runs hundreds per road).
//
// The power-cut road does the same with the files, the store and the destinations on
// file systems that throw away every unflushed write at the kill (support/power_cut_fs.h),
// for each model of what a flush makes durable; TARNU_CRASH_CUTS sets its number of cuts.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/staging_folder.h"
#include "commands/commands.h"
#include "db/db.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "lib/startup.h"
#include "operations/operations.h"
#include "rules/rules.h"
#include "support/archive_writer.h"
#include "support/organize_fixture.h"
#include "support/power_cut_fs.h"
#include "support/temp_dir.h"
#include "support/tmpfs_dir.h"
#include "watcher/watcher.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ArchiveKind;

constexpr size_t kFiles = 24;
constexpr int64_t kGraceSeconds = 1;  // the watcher's grace period

enum class Road { kScan, kApply, kUndoEach, kUndoAll, kArchiveImport, kWatcher };

struct RoadCase {
  std::string name;   // of the test
  std::string label;  // of its summary line and its violations
  Road road;
};

const std::vector<RoadCase> kRoads = {
    {"Scan", "manual scan", Road::kScan},
    {"ApplyPreview", "preview applied", Road::kApply},
    {"UndoEach", "undo one by one", Road::kUndoEach},
    {"UndoAll", "undo all", Road::kUndoAll},
    {"ArchiveImport", "archive import", Road::kArchiveImport},
    {"Watcher", "watcher's automatic moves", Road::kWatcher},
};

void PrintTo(const RoadCase& road, std::ostream* out) {
  *out << road.label;
}

bool undoes(Road road) {
  return road == Road::kUndoEach || road == Road::kUndoAll;
}

// One run's folders: the files to organize, the destination, the store, and the home
// whose cache holds the archive imports' staging folders.
struct Trial {
  Road road;
  fs::path home;
  fs::path inbox;
  fs::path sorted;
  fs::path data;
  fs::path archive;  // the archive road's archive, outside every folder that is accounted
  ArchiveKind archive_kind = ArchiveKind::kTarGz;
};

// A file as the user had it: its name and the fingerprint of its content.
struct Original {
  std::string name;
  std::string print;
};

std::string content_of(size_t index, bool large) {
  // Files across file systems are large enough for a kill to land inside their copy.
  const size_t size = large ? 256 * 1024 + index * 37 * 1024 : 200 + index * 61;
  std::string bytes(size, static_cast<char>('a' + index % 26));
  // Large files are not one repeated letter, which packs a thousandfold: an archive of
  // them would be refused as one made to fill a disk.
  if (large) {
    std::mt19937 noise(static_cast<uint32_t>(index));
    for (char& byte : bytes) byte = static_cast<char>(noise());
  }
  const std::string stamp = fmt::format("file {}\n", index);
  bytes.replace(0, stamp.size(), stamp);
  return bytes;
}

// Every program reads its store, its trash and its staging folders through these. Set in
// the parent, they reach the child and the restart alike.
void use_home(const Trial& trial) {
  ::setenv("HOME", trial.home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (trial.home / "share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (trial.home / "cache").c_str(), 1);
}

// The watcher's road: the files wait out their grace period, and the run begins when
// they fall due; it ends once the worker has reported every file. The watcher's clock
// is moved by hand over the grace period, which a thousand runs would otherwise spend
// waiting; the worker ticks in real time.
[[noreturn]] void watch_until_organized(const std::function<void()>& began) {
  std::mutex mutex;
  std::condition_variable reported;
  size_t organized = 0;
  auto app = std::make_shared<lib::HeadlessApp>(
      [&](const common::Json& record) {
        if (record.value("call", "") != "emit" || record.value("event", "") != "file-organized") {
          return;
        }
        std::lock_guard lock(mutex);
        ++organized;
        reported.notify_all();
      },
      lib::HeadlessApp::History::kStreamed);
  const auto clock = std::make_shared<common::ManualClock>();
  watcher::FolderWatcher watcher(std::make_shared<watcher::RecentlyRestored>(),
                                 {clock, std::chrono::milliseconds(20)});
  if (!watcher.watch_folders(app)) ::_exit(11);
  watcher.finish_initial_scans();
  if (watcher.grace_queue().size() != kFiles) ::_exit(14);
  clock->advance(std::chrono::seconds(kGraceSeconds));
  began();
  std::unique_lock lock(mutex);
  if (!reported.wait_for(lock, std::chrono::minutes(2), [&] { return organized == kFiles; })) {
    ::_exit(15);
  }
  ::_exit(0);
}

// The child: one road from its start to its end, told to the parent once it begins.
[[noreturn]] void run_child(const Trial& trial, Road road, int ready) {
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  db::reset_for_tests();
  if (!db::init_db(trial.data)) ::_exit(10);
  const auto began = [ready] {
    if (::write(ready, "r", 1) != 1) ::_exit(12);
  };
  auto& clock = common::system_clock();
  switch (road) {
    case Road::kScan:
      began();
      ::_exit(rules::scan_folder_in_run(trial.inbox, new_run_id(clock), "manual", clock) ? 0 : 13);
    case Road::kApply: {
      PlanStore plans(common::system_clock_handle());
      const auto planned = plans.preview(std::nullopt);
      if (!planned) ::_exit(11);
      std::vector<std::string> selected;
      for (const auto& entry : planned->entries) selected.push_back(entry.id);
      began();
      ::_exit(plans.apply(planned->id, selected) ? 0 : 13);
    }
    case Road::kUndoEach: {
      const auto logs = db::get_recent_logs(-1);
      if (!logs) ::_exit(11);
      began();
      // Oldest first, each under the lock as the history's undo button takes it.
      for (auto log = logs->rbegin(); log != logs->rend(); ++log) {
        std::lock_guard operation(OPERATION_LOCK);
        if (!undo_one(*log->id)) ::_exit(13);
      }
      ::_exit(0);
    }
    case Road::kUndoAll: {
      lib::AppState state;
      began();
      ::_exit(commands::undo_all_cmd(state) ? 0 : 13);
    }
    case Road::kArchiveImport:
      began();
      ::_exit(commands::import_archive_cmd(trial.archive.string(), clock) ? 0 : 13);
    case Road::kWatcher:
      watch_until_organized(began);
  }
  ::_exit(16);
}

// Runs the child and kills it after `delay` once its run has begun; whether the kill
// landed before the run ended by itself, and how long the run had gone on.
std::pair<bool, Clock::duration> run_and_kill(const Trial& trial, Road road,
                                              std::optional<Clock::duration> delay) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {false, {}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_child(trial, road, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char byte = 0;
  const bool began = ::read(pipe_fds[0], &byte, 1) == 1;
  ::close(pipe_fds[0]);
  const auto start = Clock::now();
  if (began && delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto ran = Clock::now() - start;
  EXPECT_TRUE(began) << "the child's run never began (status " << status << ")";
  if (!delay) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return {WIFSIGNALED(status), ran};
}

// The next start, as both programs make it: the store opened, then what a killed
// process left in flight settled. The number of actions that were in flight; the
// problems of the start go to `found`.
size_t restart(const Trial& trial, std::vector<std::string>& found) {
  db::reset_for_tests();
  if (auto opened = db::init_db(trial.data); !opened) {
    found.push_back("the store does not open: " + opened.error());
    return 0;
  }
  const auto in_flight = db::get_actions_in_flight();
  lib::settle_interrupted_actions();
  const auto left = db::get_actions_in_flight();
  if (!in_flight || !left) {
    found.push_back("the actions in flight cannot be read");
    return 0;
  }
  if (!left->empty()) found.push_back(fmt::format("{} actions still in flight", left->size()));
  return in_flight->size();
}

// The store's file as SQLite checks it, through a connection of its own.
std::optional<std::string> store_damage(const Trial& trial) {
  sqlite3* connection = nullptr;
  std::string answer = "cannot be opened";
  if (sqlite3_open_v2((trial.data / "tarnu.db").c_str(), &connection, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(connection, "PRAGMA integrity_check", -1, &check, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
      answer = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    }
    sqlite3_finalize(check);
  }
  sqlite3_close_v2(connection);
  if (answer == "ok") return std::nullopt;
  return "the store's integrity check says " + answer;
}

// Every way in which the files and the store after a restart break the promise.
std::vector<std::string> violations(const Trial& trial, const std::vector<Original>& originals) {
  std::vector<std::string> found;
  const fs::path staging_base = archive::staging_base();
  std::map<std::string, std::vector<fs::path>> places;  // content fingerprint -> paths
  // A staging folder whose import was killed after its marker was made and before the
  // marker took its name has nothing unpacked yet; the start's sweep leaves it by design.
  std::set<fs::path> unplaced_marker;
  for (const fs::path& folder : {trial.inbox, trial.sorted, staging_base}) {
    std::error_code none;
    for (auto entry = fs::recursive_directory_iterator(folder, none);
         entry != fs::recursive_directory_iterator(); entry.increment(none)) {
      if (!entry->is_regular_file()) continue;
      const std::string name = entry->path().filename().string();
      if (name == ".tarnu-unpacking.new" &&
          entry->path().parent_path().parent_path() == staging_base) {
        unplaced_marker.insert(entry->path().parent_path());
        continue;
      }
      if (name.starts_with(kUnfinishedCopyPrefix) && name.ends_with(kUnfinishedCopySuffix)) {
        found.push_back(fmt::format("{} left behind", entry->path().string()));
        continue;
      }
      const auto print = fingerprint(entry->path());
      if (!print || std::ranges::find(originals, *print, &Original::print) == originals.end()) {
        found.push_back(fmt::format("{} holds no original content", entry->path().string()));
        continue;
      }
      places[*print].push_back(entry->path());
    }
  }

  const auto logs = db::get_recent_logs(-1);
  if (!logs) return {"the log cannot be read: " + logs.error()};
  std::map<std::string, std::vector<const db::ActionLog*>> records;  // by the source's name
  size_t live = 0;
  for (const auto& log : *logs) {
    records[fs::path(log.source_path).filename().string()].push_back(&log);
    if (!log.undone) ++live;
  }
  if (live > originals.size()) {
    found.push_back(fmt::format("{} live records for {} files", live, originals.size()));
  }

  // Until the scan of an import writes its first record, a file not yet unpacked is in
  // the archive alone; the scan begins once every file is.
  const bool only_in_archive = trial.road == Road::kArchiveImport && logs->empty();
  if (only_in_archive) {
    std::error_code none;
    for (const auto& folder : fs::directory_iterator(staging_base, none)) {
      const auto held = std::ranges::count_if(places, [&](const auto& place) {
        return std::ranges::any_of(place.second, [&](const fs::path& path) {
          return path.parent_path() == folder.path();
        });
      });
      if (held == 0 && unplaced_marker.contains(folder.path())) continue;
      if (held < static_cast<long>(originals.size())) {
        found.push_back(fmt::format("{} holds {} of {} files: an unfinished import was left",
                                    folder.path().string(), held, originals.size()));
      }
    }
  }

  for (const Original& original : originals) {
    const auto& at = places[original.print];
    if (at.empty() && only_in_archive) continue;
    if (at.size() != 1) {
      std::string where;
      for (const fs::path& path : at) where += " " + path.string();
      found.push_back(fmt::format("{} is at {} places:{}", original.name, at.size(), where));
      continue;
    }
    const fs::path& place = at[0];
    const bool at_source = trial.road == Road::kArchiveImport
                               ? place.parent_path().parent_path() == staging_base
                               : place == trial.inbox / original.name;
    const bool at_destination = place.parent_path() == trial.sorted;
    const auto& mine = records[original.name];
    const auto says_here = [&](const db::ActionLog* log) {
      return log->destination_path == place.string() && log->fingerprint == original.print;
    };
    if (!at_source && !at_destination) {
      found.push_back(fmt::format("{} is at {}, neither its source nor its destination",
                                  original.name, place.string()));
    } else if (undoes(trial.road)) {
      if (mine.size() != 1) {
        found.push_back(fmt::format("{} has {} records", original.name, mine.size()));
      } else if (at_source && !mine[0]->undone) {
        found.push_back(fmt::format("{} is back at its source, but its record says {}",
                                    original.name, mine[0]->destination_path.value_or("")));
      } else if (at_destination && (mine[0]->undone || !says_here(mine[0]))) {
        found.push_back(fmt::format("{} is at {}, but its record says {}{}", original.name,
                                    place.string(), mine[0]->destination_path.value_or(""),
                                    mine[0]->undone ? ", undone" : ""));
      }
    } else {
      std::vector<const db::ActionLog*> alive;
      std::ranges::copy_if(mine, std::back_inserter(alive),
                           [](const db::ActionLog* log) { return !log->undone; });
      if (at_source && !alive.empty()) {
        found.push_back(fmt::format("{} at its source {} has {} live records", original.name,
                                    place.string(), alive.size()));
      } else if (at_destination && (alive.size() != 1 || !says_here(alive[0]))) {
        found.push_back(fmt::format("{} at {} has {} live records, and none that says so",
                                    original.name, place.string(), alive.size()));
      }
    }
  }
  return found;
}

// Lays out the files and the store of one run. False when the road cannot begin.
[[nodiscard]] bool lay_out(const Trial& trial, bool large, std::vector<Original>& originals) {
  std::vector<testing_support::ArchiveEntry> entries;
  for (size_t i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("f-{:02}.pdf", i);
    const std::string content = content_of(i, large);
    // An archive's files are written aside first: their fingerprints are read from
    // files, as the accounting reads them.
    const bool archived = trial.road == Road::kArchiveImport;
    const fs::path written = (archived ? trial.home / "originals" : trial.inbox) / name;
    testing_support::write_file(written, content);
    originals.push_back({name, *fingerprint(written)});
    if (archived) entries.emplace_back(name, content);
  }
  fs::create_directories(trial.data);
  db::reset_for_tests();
  if (!db::init_db(trial.data) ||
      !db::add_rule(testing_support::move_rule("Docs", "pdf", trial.sorted.string()))) {
    return false;
  }
  if (trial.road == Road::kArchiveImport) {
    testing_support::write_archive(trial.archive, trial.archive_kind, entries);
    std::error_code none;
    fs::remove_all(trial.home / "originals", none);
  } else if (!db::add_watched_folder(trial.inbox.string(), trial.road == Road::kWatcher
                                                               ? db::FolderMode::kSilent
                                                               : db::FolderMode::kManual)) {
    return false;
  }
  if (trial.road == Road::kWatcher) {
    auto settings = db::get_settings();
    if (!settings) return false;
    settings->grace_period_seconds = kGraceSeconds;
    if (!db::update_settings(*settings)) return false;
  }
  if (!undoes(trial.road)) {
    db::reset_for_tests();
    return true;
  }
  // Undo needs the files organized first, by a scan that nothing interrupts and the
  // start after it.
  db::reset_for_tests();
  (void)run_and_kill(trial, Road::kScan, std::nullopt);
  std::vector<std::string> problems;
  (void)restart(trial, problems);
  db::reset_for_tests();
  return problems.empty() && std::ranges::all_of(originals, [&](const Original& original) {
           return fs::exists(trial.sorted / original.name);
         });
}

// What the runs of one road came to.
struct Tally {
  int runs = 0;
  int landed = 0;   // kills that landed before the run had ended by itself
  int settled = 0;  // actions found in flight at the restart
  std::vector<std::string> violations;

  void add(const Tally& other) {
    runs += other.runs;
    landed += other.landed;
    settled += other.settled;
    violations.insert(violations.end(), other.violations.begin(), other.violations.end());
  }
  std::string summary(std::string_view kind, std::string_view what) const {
    return fmt::format(
        "{}, {}: {} runs, {} killed mid-run, {} actions settled at restart, {} violations\n", kind,
        what, runs, landed, settled, violations.size());
  }
};

// Where the runs of one case put their folders: the files to organize and the archive
// under `files`, the home (with the archive imports' staging folders) under `home`, the
// store under `store`, the destination under `sorted`; and the file systems that are made
// durable once a run is laid out and cut once its child is killed.
struct Places {
  std::string label;
  fs::path files;
  fs::path home;
  fs::path store;
  fs::path sorted;
  bool across = false;
  std::vector<const testing_support::PowerCutFs*> cut_file_systems;
};

// The number of trials asked in the variable, or the default, shared among the roads and
// each road's cases.
int trials_per_case(const char* variable, int default_trials, size_t cases) {
  const char* asked = std::getenv(variable);
  const int all = asked != nullptr ? std::atoi(asked) : default_trials;
  return std::max(1, all / static_cast<int>(kRoads.size()) / static_cast<int>(cases));
}

class RecordedActionCrash : public testing::TestWithParam<RoadCase> {
 protected:
  static void TearDownTestSuite() {
    if (all_kills_.runs > 0) std::cout << all_kills_.summary("crash trials", "all roads");
    if (all_cuts_.runs > 0) std::cout << all_cuts_.summary("cut trials", "all roads");
  }

  // Runs the road `trials` times and once uninterrupted, the moments of the kills spread
  // over the uninterrupted run with a random share of one step each; after each kill
  // the file systems that can be cut are.
  void run_road(const Places& places, int trials, Tally& tally) {
    const RoadCase& road = GetParam();
    std::optional<Clock::duration> whole;
    const int runs = 1 + trials;
    for (int run = 0; run < runs; ++run) {
      const std::string name = fmt::format("{}-{}", places.across ? "across" : "one", run);
      const Trial trial{road.road,
                        places.home / name / "home",
                        places.files / name / "in",
                        places.sorted / name / "sorted",
                        places.store / name / "data",
                        places.files / name / (places.across ? "bundle.zip" : "bundle.tar.gz"),
                        places.across ? ArchiveKind::kZip : ArchiveKind::kTarGz};
      use_home(trial);
      std::vector<Original> originals;
      ASSERT_TRUE(lay_out(trial, places.across, originals)) << "run " << run;
      for (const auto* cut : places.cut_file_systems) cut->sync();

      std::optional<Clock::duration> delay;
      if (whole) {
        const double at = (run - 1 + std::uniform_real_distribution<>(0, 1)(random_)) / trials;
        delay = std::chrono::duration_cast<Clock::duration>(*whole * at);
      }
      const auto [killed, ran] = run_and_kill(trial, road.road, delay);
      for (const auto* cut : places.cut_file_systems) cut->cut();
      if (!whole) whole = ran;
      ++tally.runs;
      if (killed) ++tally.landed;

      std::vector<std::string> found;
      tally.settled += static_cast<int>(restart(trial, found));
      for (auto& problem : violations(trial, originals)) found.push_back(std::move(problem));
      db::reset_for_tests();
      if (auto damage = store_damage(trial)) found.push_back(std::move(*damage));
      for (const auto& problem : found) {
        tally.violations.push_back(
            fmt::format("{}, {}, run {}: {}", road.label, places.label, run, problem));
      }
      std::error_code none;
      for (const fs::path& root : {places.files, places.home, places.store, places.sorted}) {
        fs::remove_all(root / name, none);
      }
    }
  }

  void report(const Tally& tally, std::string_view kind, Tally& all) {
    std::cout << tally.summary(kind, GetParam().label);
    for (size_t i = 0; i < std::min<size_t>(tally.violations.size(), 10); ++i) {
      ADD_FAILURE() << tally.violations[i];
    }
    EXPECT_TRUE(tally.violations.empty());
    all.add(tally);
  }

  testing_support::TmpfsDir shm_;
  testing_support::TempDir base_;
  std::mt19937 random_{12};
  static Tally all_kills_;
  static Tally all_cuts_;
};

Tally RecordedActionCrash::all_kills_;
Tally RecordedActionCrash::all_cuts_;

TEST_P(RecordedActionCrash, EveryFileIsOnceWhereItsRecordSays) {
  // The kills are shared among the roads, and each road's between its two cases.
  const int kills = trials_per_case("TARNU_CRASH_KILLS", 40, 2);
  // The store sits on the tmpfs where there is one: its flushes are what a run spends
  // most of its time on, and a kill finds the page cache the same either way.
  const auto no_second_volume = shm_.unusable_beside(base_.path());
  const fs::path volatile_root = no_second_volume ? base_.path() : shm_.path();
  Tally tally;
  run_road({"one file system", base_.path(), base_.path(), volatile_root, base_.path(), false, {}},
           kills, tally);
  if (no_second_volume) {
    // Said without gtest's skip mark, which ctest would take for the whole road's.
    std::cout << GetParam().label << ", across file systems: skipped, " << *no_second_volume
              << "\n";
  } else {
    run_road(
        {"across file systems", base_.path(), base_.path(), volatile_root, volatile_root, true, {}},
        kills, tally);
  }
  report(tally, "crash trials", all_kills_);
}

// The models of what a flush makes durable, and where the destinations are: on the same
// file system, or on a second one of the same model, or (split) on a second one that
// keeps only what was flushed while the first journals in order (a USB stick beside the
// home's disk).
struct CutCase {
  std::string label;
  testing_support::FlushModel files;
  std::optional<testing_support::FlushModel> destinations;  // none: on the files' own
};

TEST_P(RecordedActionCrash, EveryFileIsOnceWhereItsRecordSaysAfterAPowerCut) {
  using testing_support::FlushModel;
  const std::vector<CutCase> cases = {
      {"strict, one file system", FlushModel::kStrict, std::nullopt},
      {"strict, across file systems", FlushModel::kStrict, FlushModel::kStrict},
      {"ordered, one file system", FlushModel::kOrdered, std::nullopt},
      {"ordered, across file systems", FlushModel::kOrdered, FlushModel::kOrdered},
      {"split", FlushModel::kOrdered, FlushModel::kStrict},
  };
  const int cuts = trials_per_case("TARNU_CRASH_CUTS", 36, cases.size());
  Tally tally;
  for (const CutCase& c : cases) {
    const testing_support::PowerCutFs files(base_.path(), c.files);
    if (files.unusable()) GTEST_SKIP() << "no power cuts: " << *files.unusable();
    std::optional<testing_support::PowerCutFs> destinations;
    if (c.destinations) destinations.emplace(base_.path(), *c.destinations);
    if (destinations && destinations->unusable()) {
      GTEST_SKIP() << "no power cuts: " << *destinations->unusable();
    }
    // The staging folders of archive imports stay on the test's own disk: an import makes
    // them durable with one syncfs, which FUSE does not hand on to the file system (an
    // import from them is a move across devices then, on every case).
    Places places{c.label, files.path(), base_.path(), files.path(), files.path(), false, {&files}};
    if (destinations) {
      places.sorted = destinations->path();
      places.across = true;
      places.cut_file_systems.push_back(&*destinations);
    }
    Tally by_case;
    run_road(places, cuts, by_case);
    // Apart from the road's line, which crash-test.sh adds up.
    std::cout << by_case.summary("cut trials by case", GetParam().label + ", " + c.label);
    tally.add(by_case);
  }
  report(tally, "cut trials", all_cuts_);
}

INSTANTIATE_TEST_SUITE_P(, RecordedActionCrash, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<RoadCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace operations
