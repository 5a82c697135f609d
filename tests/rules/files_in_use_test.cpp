#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "rules/rules.h"
#include "support/held_file.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

using testing_support::HeldFile;
using testing_support::HeldLock;
using testing_support::Holding;
using testing_support::opened;
using testing_support::pausing_writer;
using testing_support::TempDir;
using testing_support::write_file;

struct stat status_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(FilesInUse, WritersAndLockHoldersOfAnotherProcessButNotItsReaders) {
  struct Case {
    const char* how;
    Holding holding;
    bool in_use;
  };
  const Case cases[] = {
      {"read", opened(O_RDONLY), false},
      {"written", opened(O_WRONLY), true},
      {"read and written", opened(O_RDWR), true},
      {"appended to", opened(O_WRONLY | O_APPEND), true},
      {"read under flock", opened(O_RDONLY, HeldLock::kFlock), true},
      {"read under a POSIX lock", opened(O_RDONLY, HeldLock::kPosix), true},
      {"read under an open-file-description lock", opened(O_RDONLY, HeldLock::kOpenFileDescription),
       true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto file = dir / "file.bin";
    write_file(file, "content");
    {
      HeldFile held(file, c.holding);
      FilesInUse in_use;
      EXPECT_EQ(in_use.holds(status_of(file)), c.in_use) << c.how;
      EXPECT_EQ(is_file_locked(file), c.in_use) << c.how;
      ASSERT_TRUE(held.release()) << c.how;
    }
    FilesInUse after;
    EXPECT_FALSE(after.holds(status_of(file))) << c.how << ", once the holder ended";
  }
}

TEST(FilesInUse, AFileIsKnownByItsInodeWhereverItsNameWent) {
  TempDir dir;
  HeldFile writer(dir / "download.bin", pausing_writer("half"));
  std::filesystem::rename(dir / "download.bin", dir / "moved.bin");
  // Another file of the folder is free. Written before the look: a file made after it
  // could take the inode of one that a parallel test held open during the look.
  write_file(dir / "other.bin", "x");
  FilesInUse in_use;
  EXPECT_TRUE(in_use.holds(status_of(dir / "moved.bin")));
  EXPECT_FALSE(in_use.holds(status_of(dir / "other.bin")));
}

TEST(FilesInUse, ThisProcessIsNoOtherProgram) {
  TempDir dir;
  write_file(dir / "own.bin", "x");
  const common::UniqueFd writing(::open((dir / "own.bin").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writing);
  FilesInUse in_use;
  EXPECT_FALSE(in_use.holds(status_of(dir / "own.bin")));
  EXPECT_FALSE(is_file_locked(dir / "own.bin"));
}

// One object asked for longer than a look serves, as by a long scan, whose later looks
// are taken ahead: a writer that comes after the first look is seen, and once it has
// gone the file is free again.
TEST(FilesInUse, ALongRunSeesAWriterThatCameLater) {
  using std::chrono::steady_clock;
  TempDir dir;
  write_file(dir / "file.bin", "x");
  const struct stat file = status_of(dir / "file.bin");
  FilesInUse in_use;
  // Asks as a scan does, a file every few milliseconds, until the answer is `wanted` or
  // `limit` has passed; whether it was.
  const auto answers_within = [&](bool wanted, steady_clock::duration limit) {
    const auto until = steady_clock::now() + limit;
    for (;;) {
      if (in_use.holds(file) == wanted) return true;
      if (steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Past the first look's lifetime, so that the later ones are taken ahead.
  EXPECT_FALSE(answers_within(true, FilesInUse::kFreshFor + std::chrono::milliseconds(300)));
  // Generous limits: on a loaded machine a look takes longer and serves longer.
  constexpr auto kSeenWithin = 5 * FilesInUse::kFreshFor;
  {
    HeldFile writer(dir / "file.bin", opened(O_WRONLY));
    EXPECT_TRUE(answers_within(true, kSeenWithin));
    ASSERT_TRUE(writer.release());
  }
  EXPECT_TRUE(answers_within(false, kSeenWithin));
}

TEST(UnfinishedDownload, AFinalNameBesideItsCompanion) {
  struct Case {
    const char* companion;  // beside "video.mp4"; none when empty
    bool unfinished;
  };
  const Case cases[] = {
      {"", false},
      {"video.mp4.part", true},
      {"video.mp4.crdownload", true},
      {"video.mp4.download", true},
      {"video.mp4.tmp", true},
      {"video.mp4.aria2", true},
      {"video.mp4.partial", false},
      {"video.part", false},
      {"other.mp4.part", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "video.mp4", "");
    if (*c.companion != '\0') write_file(dir / c.companion, "partly");
    EXPECT_EQ(unfinished_download(dir / "video.mp4"), c.unfinished) << c.companion;
  }
}

// A scan answers from a listing of the folder for a file unchanged since well before the
// listing, and by a look of its own for one that changed about then or later.
TEST(UnfinishedDownload, FromAListingOfTheFolder) {
  TempDir dir;
  TempDir other;
  write_file(dir / "old.mp4", "");
  write_file(dir / "old.mp4.part", "partly");
  write_file(dir / "done.mp4", "done");
  write_file(other / "there.mp4", "");
  write_file(other / "there.mp4.aria2", "state");
  std::this_thread::sleep_for(FilesInUse::kFreshFor + std::chrono::milliseconds(100));
  FilesInUse in_use;
  in_use.answer_downloads_from_listings();
  const auto unfinished = [&](const std::filesystem::path& path) {
    struct stat own {};
    EXPECT_EQ(::lstat(path.c_str(), &own), 0) << path;
    return in_use.unfinished_download(path, own);
  };
  EXPECT_TRUE(unfinished(dir / "old.mp4"));
  EXPECT_FALSE(unfinished(dir / "done.mp4"));
  // A download begun after the listing: its final name is new.
  write_file(dir / "new.mp4", "");
  write_file(dir / "new.mp4.crdownload", "partly");
  EXPECT_TRUE(unfinished(dir / "new.mp4"));
  EXPECT_TRUE(unfinished(other / "there.mp4"));
}

TEST(BeingWritten, UnfinishedDownloadsAlwaysAndOtherWritersWhenAsked) {
  TempDir dir;
  write_file(dir / "a.bin", "");
  write_file(dir / "a.bin.aria2", "state");
  HeldFile writer(dir / "b.bin", pausing_writer("half"));
  FilesInUse in_use;
  EXPECT_TRUE(being_written(dir / "a.bin", in_use, false));
  EXPECT_FALSE(being_written(dir / "b.bin", in_use, false));
  EXPECT_TRUE(being_written(dir / "b.bin", in_use, true));
  EXPECT_FALSE(being_written(dir / "missing.bin", in_use, true));
}

}  // namespace
}  // namespace rules
