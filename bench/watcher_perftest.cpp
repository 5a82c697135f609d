// Automatic organizing under load and at rest: a burst of files dropped at once into a
// "silent" folder with no grace period, and the CPU time of a watcher with nothing to do.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_support.h"
#include "db/db.h"
#include "lib/headless_app.h"
#include "watcher/watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kIdleFolders = 5;
// CPU time allowed to the idle watcher per minute: 0.2 % of one core. Most of what it
// uses is the kernel waking the worker twice a second, which costs more on a busy
// virtual machine than on a quiet desktop.
constexpr double kIdleBudgetSeconds = 0.120;

// Counts what the worker reports, and when the last file was organized.
class Tally {
 public:
  // The returned callback keeps a pointer to this Tally, so the Tally has to outlive every app
  // that holds it. Records other than an emitted "file-organized" are ignored, and a payload whose
  // success is not true counts as a failure.
  lib::HeadlessApp::Observer observer() {
    return [this](const common::Json& record) {
      if (record["call"] != "emit" || record["event"] != "file-organized") return;
      std::lock_guard lock(mutex_);
      if (record["payload"]["success"] == true) {
        ++organized_;
        // Moves on success only, so a late failure does not stretch the measured time.
        last_ = bench::Clock::now();
      } else {
        ++failed_;
      }
    };
  }
  int organized() const {
    std::lock_guard lock(mutex_);
    return organized_;
  }
  int failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  bench::Clock::time_point last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  // Guards the three fields below, which the observer writes while burst() polls them; mutable so
  // that the const getters can lock it.
  mutable std::mutex mutex_;
  int organized_ = 0;
  int failed_ = 0;
  bench::Clock::time_point last_;
};

// Reads the stored settings, changes one field and writes the whole set back, so the other
// settings keep their values. False when either the read or the write fails.
bool set_grace_zero() {
  auto settings = db::get_settings();
  if (!settings) return false;
  settings->grace_period_seconds = 0;
  return db::update_settings(*settings).has_value();
}

// The rule has to fit the rest of the bench: "dat" matches the names burst() writes, and "Sorted"
// is the subfolder check_burst() looks in.
bool add_rule() {
  db::Rule rule;
  rule.name = "Data";
  rule.extensions = {"dat"};
  rule.destination = "Sorted";
  rule.action = "move";
  return db::add_rule(rule).has_value();
}

// Every file must be in "Sorted" exactly once, with its own content, and nothing left.
bool check_burst(const fs::path& folder, int count) {
  std::set<std::string> names;
  bool good = true;
  // The iterator below throws on a folder that does not exist. Creating it lets a run that moved
  // nothing be reported as all files missing.
  fs::create_directories(folder / "Sorted");
  for (const auto& entry : fs::directory_iterator(folder / "Sorted")) {
    const std::string name = entry.path().filename();
    names.insert(name);
    // Room to spare for one read: "content of file-00000.dat" is 11 + 14 = 25 bytes. Longer
    // content is read past the expected text and so fails the comparison.
    std::string content(64, '\0');
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    const ssize_t got = fd >= 0 ? ::read(fd, content.data(), content.size()) : -1;
    if (fd >= 0) ::close(fd);
    // The sign is tested first, because -1 from a failed open or read would become a huge length
    // in the cast.
    if (got < 0 || content.substr(0, static_cast<size_t>(got)) != "content of " + name) {
      fmt::print("  wrong content in {}\n", name);
      good = false;
    }
  }
  int missing = 0;
  for (int i = 0; i < count; ++i) {
    // The name format must stay the same as in burst(), or every file counts as missing.
    if (!names.contains(fmt::format("file-{:05}.dat", i))) ++missing;
  }
  int left = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != "Sorted") ++left;
  }
  const auto logs = db::get_recent_logs(-1);
  const size_t logged = logs ? logs->size() : 0;
  // Extra is what remains after the expected names: with 10000 expected, one lost and one under a
  // foreign name, 10000 + 1 - 10000 gives 1 extra.
  fmt::print("  in Sorted: {} (missing {}, extra {}), left in the folder: {}, log records: {}\n",
             names.size(), missing, names.size() + missing - count, left, logged);
  // The log must hold exactly one record per file, so a file logged twice fails here even if the
  // folder looks right. A log that cannot be read counts as 0 records.
  return good && missing == 0 && static_cast<int>(names.size()) == count && left == 0 &&
         static_cast<int>(logged) == count;
}

bool burst(const fs::path& scratch, int count) {
  const fs::path folder = scratch / "Downloads";
  fs::create_directories(folder);
  if (!db::add_watched_folder(folder.string(), "silent") || !set_grace_zero() || !add_rule()) {
    fmt::print("cannot prepare the store\n");
    return false;
  }
  // Declared before the app and the watcher so that it is destroyed after them, since the observer
  // points into it.
  Tally tally;
  auto app = std::make_shared<lib::HeadlessApp>(tally.observer());
  watcher::FolderWatcher watcher(std::make_shared<watcher::RecentlyRestored>());
  // Watching starts before the first file is written, so the whole burst arrives at a running
  // watcher.
  if (auto watched = watcher.watch_folders(app); !watched) {
    fmt::print("cannot watch: {}\n", watched.error());
    return false;
  }

  const auto start = bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("file-{:05}.dat", i);
    const std::string content = "content of " + name;
    // O_EXCL makes a name that already exists an error, so each counted file is a new one.
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::close(fd) != 0) {
      fmt::print("cannot write {}\n", name);
      return false;
    }
  }
  const auto last_write = bench::Clock::now();

  // Done when every file is reported, or when nothing has moved for 30 s.
  int seen = -1;
  auto progress = bench::Clock::now();
  // Failures count towards the end too, so a file that could not be organized does not hold the
  // loop until the stall limit.
  while (tally.organized() + tally.failed() < count) {
    // Any change in the total restarts the 30 s; the initial -1 makes the first pass count as a
    // change.
    if (tally.organized() + tally.failed() != seen) {
      seen = tally.organized() + tally.failed();
      progress = bench::Clock::now();
    } else if (bench::Clock::now() - progress > 30s) {
      fmt::print("  stalled at {} of {} files\n", seen, count);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // A moment more, so that a duplicate report would still be counted.
  std::this_thread::sleep_for(1200ms);

  const double writing = std::chrono::duration<double>(last_write - start).count();
  const double to_last = std::chrono::duration<double>(tally.last() - last_write).count();
  fmt::print("  {} files written in {:.3f} s\n", count, writing);
  fmt::print("  organized: {}, failed: {}, notifications: {}\n", tally.organized(), tally.failed(),
             app->notifications().size());
  fmt::print(
      "  last write to last \"file-organized\": {:.3f} s ({:.0f} files/s from the first write)\n",
      to_last, count / std::chrono::duration<double>(tally.last() - start).count());
  // Run before the verdict is combined, so its counts are printed even when the tally is already
  // wrong.
  const bool checked = check_burst(folder, count);
  const bool pass = checked && tally.organized() == count && tally.failed() == 0;
  fmt::print("{}: every file organized once, none lost or duplicated\n", pass ? "PASS" : "FAIL");
  return pass;
}

bool idle(const fs::path& scratch, int seconds) {
  // Only the idle folders: the burst's folder leaves the store.
  if (auto folders = db::get_watched_folders()) {
    for (const auto& folder : *folders) (void)db::remove_watched_folder(*folder.id);
  }
  for (int i = 0; i < kIdleFolders; ++i) {
    const fs::path folder = scratch / fmt::format("idle-{}", i);
    fs::create_directories(folder);
    if (!db::add_watched_folder(folder.string(), "silent")) return false;
  }
  auto app = std::make_shared<lib::HeadlessApp>();
  watcher::FolderWatcher watcher(std::make_shared<watcher::RecentlyRestored>());
  if (auto watched = watcher.watch_folders(app); !watched) {
    fmt::print("cannot watch: {}\n", watched.error());
    return false;
  }
  // The tick's own work on an empty queue, without the thread's wake-up around it.
  constexpr int kTicks = 1000000;
  const auto ticks_start = bench::Clock::now();
  for (int i = 0; i < kTicks; ++i) watcher.tick();
  const double per_tick = bench::seconds_since(ticks_start) / kTicks;

  // Sampled after the tick loop, so that its million calls are not charged to the time at rest.
  const double before = bench::process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = bench::process_cpu_seconds() - before;
  fmt::print("  an empty tick alone: {:.0f} ns\n", per_tick * 1e9);
  // Scales the sample to a minute: 0.030 s used in 20 s gives 0.090 s per minute, within the
  // budget, and prints as 0.1500 % of a core.
  const double per_minute = used * 60.0 / seconds;
  fmt::print(
      "  {} folders watched, {} s at rest: {:.2f} ms CPU, {:.2f} ms per minute ({:.4f} % of a "
      "core)\n",
      watcher.watched_folders().size(), seconds, used * 1e3, per_minute * 1e3,
      used / seconds * 100.0);
  const bool pass = per_minute <= kIdleBudgetSeconds;
  fmt::print("{}: at most {:.0f} ms CPU per minute at rest\n", pass ? "PASS" : "FAIL",
             kIdleBudgetSeconds * 1e3);
  return pass;
}

}  // namespace

// Takes the base folder, the number of files and the seconds at rest, all optional. Exits with 0
// when both parts pass, 1 when either fails and 2 when the store cannot be opened.
int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  bench::ScratchDir scratch(base);
  fs::create_directories(scratch.path() / "data");
  // Both parts use this one store, so it must be open before burst(). It lies beside the watched
  // folders, not inside them.
  if (!db::init_db(scratch.path() / "data")) {
    fmt::print("cannot open the store\n");
    return 2;
  }
  fmt::print("Burst of {} files into a \"silent\" folder, grace period 0:\n", count);
  const bool burst_passed = burst(scratch.path(), count);
  fmt::print("\nIdle watcher, {} \"silent\" folders, nothing arriving:\n", kIdleFolders);
  // Runs whatever the burst gave, so one call reports both results.
  const bool idle_passed = idle(scratch.path(), idle_seconds);
  return burst_passed && idle_passed ? 0 : 1;
}
