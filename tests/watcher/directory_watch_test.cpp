#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "watcher/watcher.h"
#include "watcher/watcher_fixture.h"

namespace watcher {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::TempDir;
using testing_support::write_file;

// What a watch delivered, as (kind, file name) pairs.
class Recorder {
 public:
  WatchHandler handler() {
    return [this](const common::Result<WatchEvent>& event) {
      std::lock_guard lock(mutex_);
      if (!event) {
        errors_.push_back(event.error());
        return;
      }
      for (const auto& path : event->paths) seen_.emplace_back(event->kind, path.filename());
    };
  }
  std::vector<std::pair<EventKind, std::string>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<EventKind, std::string>> seen_;
  std::vector<std::string> errors_;
};

TEST(DirectoryWatch, ReportsArrivalsWritesAndDeparturesOfTheFolderOnly) {
  TempDir dir;
  TempDir outside;
  Recorder recorder;
  auto watch = std::make_unique<DirectoryWatch>(dir.path(), recorder.handler());
  const auto started = watch->start();
  ASSERT_TRUE(started.has_value()) << started.error();

  write_file(dir / "a.txt", "abc");          // created, then written
  fs::rename(dir / "a.txt", dir / "b.txt");  // renamed within the folder
  write_file(outside / "c.txt", "c");
  fs::rename(outside / "c.txt", dir / "c.txt");        // moved in
  ::close(::open((dir / "b.txt").c_str(), O_WRONLY));  // opened for writing, closed unchanged
  fs::create_directory(dir / "sub");
  write_file(dir / "sub/deep.txt", "d");  // below the folder: not watched
  fs::remove(dir / "c.txt");
  fs::rename(dir / "b.txt", outside / "b.txt");  // moved out

  using enum EventKind;
  const std::vector<std::pair<EventKind, std::string>> expected = {
      {kCreate, "a.txt"}, {kModify, "a.txt"}, {kRemove, "a.txt"}, {kCreate, "b.txt"},
      {kCreate, "c.txt"}, {kCreate, "sub"},   {kRemove, "c.txt"}, {kRemove, "b.txt"},
  };
  EXPECT_TRUE(eventually([&] { return recorder.seen().size() >= expected.size(); }));
  EXPECT_EQ(recorder.seen(), expected);

  // Once the watch is dropped its thread is gone: nothing more can arrive.
  watch.reset();
  write_file(dir / "late.txt", "x");
  EXPECT_EQ(recorder.seen(), expected);
}

// All watches share one inotify instance, in which one folder watched twice has one
// kernel watch: each watch still hears its own folder under its own spelling, and
// dropping one leaves the others as they were.
TEST(DirectoryWatch, WatchesSharingTheInstanceEachHearTheirOwnFolder) {
  TempDir one;
  TempDir two;
  Recorder first, again, other;
  auto first_watch = std::make_unique<DirectoryWatch>(one.path(), first.handler());
  DirectoryWatch again_watch(one / ".", again.handler());
  DirectoryWatch other_watch(two.path(), other.handler());
  for (DirectoryWatch* watch : {first_watch.get(), &again_watch, &other_watch}) {
    const auto started = watch->start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  write_file(one / "a.txt", "");
  write_file(two / "b.txt", "");
  using enum EventKind;
  using Seen = std::vector<std::pair<EventKind, std::string>>;
  EXPECT_TRUE(eventually([&] {
    return first.seen().size() == 1 && again.seen().size() == 1 && other.seen().size() == 1;
  }));
  EXPECT_EQ(first.seen(), (Seen{{kCreate, "a.txt"}}));
  EXPECT_EQ(again.seen(), (Seen{{kCreate, "a.txt"}}));
  EXPECT_EQ(other.seen(), (Seen{{kCreate, "b.txt"}}));

  first_watch.reset();
  write_file(one / "c.txt", "");
  EXPECT_TRUE(eventually([&] { return again.seen().size() == 2; }));
  EXPECT_EQ(again.seen().back(), std::pair(kCreate, std::string("c.txt")));
  EXPECT_EQ(first.seen().size(), 1u);
}

// A scan moving many files away costs the handler one call for them all.
TEST(DirectoryWatch, RemovalsThatFollowOneAnotherArriveAsOneEvent) {
  TempDir dir;
  for (const char* name : {"a", "b", "c"}) write_file(dir / name, name);
  std::mutex mutex;
  std::vector<std::pair<EventKind, std::vector<std::string>>> calls;
  DirectoryWatch watch(dir.path(), [&](const common::Result<WatchEvent>& event) {
    if (!event) return;
    std::vector<std::string> names;
    for (const auto& path : event->paths) names.push_back(path.filename());
    std::lock_guard lock(mutex);
    calls.emplace_back(event->kind, std::move(names));
  });
  const auto started = watch.start();
  ASSERT_TRUE(started.has_value()) << started.error();

  for (const char* name : {"b", "a", "c"}) fs::remove(dir / name);
  ::close(::open((dir / "d").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
  using enum EventKind;
  const decltype(calls) expected = {{kRemove, {"b", "a", "c"}}, {kCreate, {"d"}}};
  const auto all_arrived = [&] {
    std::lock_guard lock(mutex);
    return calls.size() >= 2;
  };
  EXPECT_TRUE(eventually(all_arrived));
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, expected);
}

TEST(DirectoryWatch, AnOverflowedQueueIsMadeGoodByListingTheFolder) {
  unsigned long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit == 0 || limit > 100000) GTEST_SKIP() << "inotify queue limit " << limit;
  TempDir dir;

  // The first event holds the handler up, so the queues fill and overflow: the kernel's
  // and the watch's each hold `limit` events, and the event thread's pauses between reads
  // leave some in the kernel's, so more than both hold are made.
  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::set<std::string> seen;
  bool rescanned = false;
  DirectoryWatch watch(dir.path(), [&](const common::Result<WatchEvent>& event) {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return go; });
    if (!event) return;
    if (event->paths.size() > 1) rescanned = true;
    for (const auto& path : event->paths) seen.insert(path.filename());
  });
  const auto started = watch.start();
  ASSERT_TRUE(started.has_value()) << started.error();

  const unsigned long count = 2 * limit + 500;
  for (unsigned long i = 0; i < count; ++i) {
    ::close(::open((dir / fmt::format("f{}", i)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644));
  }
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return seen.size() == count;
      },
      std::chrono::seconds(20)));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(rescanned);
}

TEST(DirectoryWatch, RefusesWhatIsNotAFolder) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir / "missing", "No such file or directory (os error 2)"},
      {dir / "file.txt", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    DirectoryWatch watch(c.path, [](const common::Result<WatchEvent>&) {});
    const auto started = watch.start();
    ASSERT_FALSE(started.has_value()) << c.path;
    EXPECT_EQ(started.error(), fmt::format("Cannot watch {}: {}", c.path.string(), c.error));
  }
}

}  // namespace
}  // namespace watcher
