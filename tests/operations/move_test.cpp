/*
 * Runs move_without_overwrite on real files and checks both the error text it returns and what is
 * left on disk. Tests that depend on the device take their target folder from folder_on, which
 * puts it beside the source or on a second file system. There the move is a copy followed by
 * removing the source, so it can fail halfway in ways of its own. Sources lie under home_, and
 * rounds inside one test share that folder, so each round has to leave it fit for the next.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/held_file.h"
#include "support/immutable_folder.h"
#include "support/temp_dir.h"
#include "support/tmpfs_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Where the target folder lies, seen from home_, which holds the sources.
enum class Device { kSame, kOther };

std::string device_name(Device device) {
  return device == Device::kSame ? "same device" : "other device";
}

// Uses lstat, so a symbolic link is described itself and not what it points to. If the call fails,
// the expectation is recorded and the zeroed struct is returned, so later comparisons read defined
// values.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// True for a dangling link too, which fs::exists would report as absent because it follows links.
// A failed lstat counts as no entry, whatever the reason.
bool has_entry(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class MoveTest : public ::testing::Test {
 protected:
  // Fixes the permissions of folders made during a test: 0777 without 022 gives the 0755 expected
  // below. The mask belongs to the whole process and is not put back.
  void SetUp() override { ::umask(022); }

  // The folder that stands for the device, or nothing (with the reason printed) when
  // this machine has no second file system to offer.
  std::optional<fs::path> folder_on(Device device) {
    // Only the path is returned. The folder itself is not made here, so a test can leave that to
    // the mover or create it first.
    if (device == Device::kSame) return home_.path() / "sorted";
    if (auto why = shm_.unusable_beside(home_.path())) {
      // Printed instead of using GTEST_SKIP, which would mark the whole test as skipped although
      // its same-device round has run.
      std::cout << "[  SKIPPED ] cross-device case: " << *why << "\n";
      return std::nullopt;
    }
    return shm_.path() / "sorted";
  }

  testing_support::TempDir home_;
  testing_support::TmpfsDir shm_;
};

// Both rounds use the same source path. That works because a successful first round has taken the
// file away.
TEST_F(MoveTest, MovesBytesTimeAndPermissionsIntoNewFolders) {
  for (Device device : {Device::kSame, Device::kOther}) {
    SCOPED_TRACE(device_name(device));
    const auto folder = folder_on(device);
    if (!folder) continue;
    const fs::path source = home_ / "report.pdf";
    write_file(source, "report bytes");
    // Differs from 0644, which a file created with 0666 would get under this umask, so a copy that
    // kept default permissions would be noticed.
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    // The first element is the access time, left as it is by UTIME_OMIT, and the second the
    // modification time. Its nanoseconds are not zero, so a copy that keeps whole seconds only
    // would fail.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {981173106, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    // Three folder levels are missing here, the device's own folder included, and the mover has to
    // make them.
    const fs::path target = *folder / "2024" / "03" / "report.pdf";
    ASSERT_TRUE(move_without_overwrite(source, target));

    EXPECT_FALSE(has_entry(source));
    EXPECT_EQ(read_file(target), "report bytes");
    const struct stat moved = stat_of(target);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
    EXPECT_EQ(moved.st_mtim.tv_sec, 981173106);
    EXPECT_EQ(moved.st_mtim.tv_nsec, 123456789);
    // New folders get ordinary permissions, not the 0640 of the file moved into them.
    EXPECT_EQ(stat_of(*folder / "2024").st_mode & 07777, 0755u);
  }
}

// A dangling link is the harder occupant: a test that follows links finds nothing there, and a
// write through the link would create the file it names.
TEST_F(MoveTest, OccupiedTargetIsNeverReplaced) {
  enum class Occupant { kFile, kDanglingLink };
  for (Device device : {Device::kSame, Device::kOther}) {
    for (Occupant occupant : {Occupant::kFile, Occupant::kDanglingLink}) {
      SCOPED_TRACE(device_name(device) +
                   (occupant == Occupant::kFile ? ", file" : ", dangling link"));
      const auto folder = folder_on(device);
      if (!folder) continue;
      const fs::path source = home_ / "photo.jpg";
      const fs::path target = *folder / "photo.jpg";
      write_file(source, "mine");
      fs::create_directories(*folder);
      if (occupant == Occupant::kFile) {
        // Longer than the source's text, so writing over it without truncating would leave a mixed
        // content that the comparison below catches.
        write_file(target, "theirs, longer than mine");
      } else {
        fs::create_symlink(*folder / "nowhere", target);
      }

      const common::Status moved = move_without_overwrite(source, target);
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), "File exists (os error 17)");
      EXPECT_EQ(read_file(source), "mine");
      if (occupant == Occupant::kFile) {
        EXPECT_EQ(read_file(target), "theirs, longer than mine");
      } else {
        EXPECT_TRUE(fs::is_symlink(target));
        // Nothing was written through the link either.
        EXPECT_FALSE(has_entry(*folder / "nowhere"));
      }
      // The next occupant needs the name free: create_symlink throws when a file is already there.
      fs::remove_all(*folder);
    }
  }
}

// The link leads to a regular file, so the type has to be read from the link itself. The pipe has
// no writer, so a mover that opened it for reading in the ordinary way before looking at its type
// would block here.
TEST_F(MoveTest, RefusesAnythingButARegularFile) {
  const fs::path real = home_ / "real.txt";
  write_file(real, "real");
  const fs::path link = home_ / "link.txt";
  fs::create_symlink(real, link);
  const fs::path folder = home_ / "folder";
  fs::create_directory(folder);
  const fs::path pipe = home_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  for (const fs::path& source : {link, folder, pipe}) {
    SCOPED_TRACE(source);
    const fs::path target = home_ / "out" / source.filename();
    const common::Status moved = move_without_overwrite(source, target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Only regular files are supported");
    EXPECT_TRUE(has_entry(source));
    EXPECT_FALSE(has_entry(target));
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "real");
}

TEST_F(MoveTest, FailsBeforeTouchingAnything) {
  const fs::path source = home_ / "a.txt";
  write_file(source, "a");
  const fs::path blocker = home_ / "Documents";
  write_file(blocker, "a file where a folder should be");
  struct Case {
    fs::path source;
    fs::path target;
    std::string error;
  };
  // The paths "/" and "" name no file inside a folder. The two blocker cases differ in depth: in
  // one the file stands as the direct parent, in the other a folder would have to be made below
  // it.
  const Case cases[] = {
      {home_ / "missing.txt", home_ / "out" / "missing.txt",
       "No such file or directory (os error 2)"},
      {source, "/", "Missing destination folder"},
      {source, "", "Missing destination folder"},
      {source, blocker / "a.txt", "Not a directory (os error 20)"},
      {source, blocker / "deeper" / "a.txt", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const common::Status moved = move_without_overwrite(c.source, c.target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
  }
  EXPECT_EQ(read_file(source), "a");
  EXPECT_EQ(read_file(blocker), "a file where a folder should be");
  // The missing source is noticed before the folders for its target are made, so a failed move
  // leaves no empty "out" behind.
  EXPECT_FALSE(has_entry(home_ / "out"));
}

// Needs the second file system because the limit set here acts on writes, and it is the copy that
// writes the file's bytes.
TEST_F(MoveTest, FailedCopyKeepsTheSourceAndLeavesNoPartialTarget) {
  const auto folder = folder_on(Device::kOther);
  if (!folder) GTEST_SKIP() << "needs a second file system";
  const fs::path source = home_ / "video.mp4";
  const std::string bytes(100000, 'v');
  write_file(source, bytes);
  const fs::path target = *folder / "video.mp4";

  // A file-size limit below the source's size makes the copy's writes fail midway.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the mover can report.
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const common::Status moved = move_without_overwrite(source, target);
  // The limit holds for the whole process, so it is lifted before the result is looked at.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(source), bytes);
  // The folder itself is expected to stay, since is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(*folder)) << "neither the target nor its unfinished copy stays";
}

TEST_F(MoveTest, ASourceAnotherProgramStillWritesIsNotRemovedAfterItsCopy) {
  const auto folder = folder_on(Device::kOther);
  if (!folder) GTEST_SKIP() << "needs a second file system";
  const fs::path source = home_ / "download.iso";
  // Keeps the source open for writing, with its first bytes in place, until release is called.
  testing_support::HeldFile writer(source, testing_support::pausing_writer("first half"));
  const fs::path target = *folder / "download.iso";

  const common::Status moved = move_without_overwrite(source, target);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), source.string() + " was left in place: it is still being written");
  EXPECT_TRUE(fs::is_empty(*folder)) << "the copy goes again";
  EXPECT_EQ(read_file(source), "first half");

  // Once its writer is done the same move goes through, with every byte.
  ASSERT_TRUE(writer.release());
  ASSERT_TRUE(move_without_overwrite(source, target));
  EXPECT_EQ(read_file(target), "first half");
  EXPECT_FALSE(has_entry(source));
}

TEST_F(MoveTest, ACopyAcrossSweepsTheLeftoversOfInterruptedCopies) {
  const auto folder = folder_on(Device::kOther);
  if (!folder) GTEST_SKIP() << "needs a second file system";
  fs::create_directories(*folder);
  // A process that has ended, and one that runs but has not locked its copy yet.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  // The names carry a process id and a number. Four cases follow: an ended process, whose file
  // goes; this process with a lock held; a live process without a lock; and a name that only
  // shares the beginning. The last three stay.
  const fs::path leftover = *folder / fmt::format(".tarnu-copy-{}-7.part", ended);
  const fs::path being_written = *folder / fmt::format(".tarnu-copy-{}-0.part", ::getpid());
  const fs::path just_created = *folder / fmt::format(".tarnu-copy-{}-3.part", running);
  const fs::path look_alike = *folder / ".tarnu-copy-notes.txt";
  for (const auto& path : {leftover, being_written, just_created, look_alike}) {
    write_file(path, "part");
  }
  // Its writer holds the lock for as long as it copies.
  const int writer = ::open(being_written.c_str(), O_RDONLY | O_CLOEXEC);
  // A flock lock belongs to the open file description, so it also stands against another open of
  // the same file within this process.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  const fs::path source = home_ / "film.mp4";
  write_file(source, std::string(300000, 'f'));

  ASSERT_TRUE(move_without_overwrite(source, *folder / "film.mp4"));
  ::close(writer);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);

  EXPECT_FALSE(has_entry(leftover));
  EXPECT_TRUE(has_entry(being_written));
  EXPECT_TRUE(has_entry(just_created));
  EXPECT_TRUE(has_entry(look_alike));
  EXPECT_EQ(read_file(*folder / "film.mp4"), std::string(300000, 'f'));
  // The three files that stay and film.mp4 itself: the mover's own unfinished copy is gone as
  // well.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 4);
}

// An immutable folder lets no entry be removed, not even by root, while the files in it can still
// be read. The target is therefore made and the last step, removing the source name, fails.
TEST_F(MoveTest, SourceNameThatCannotBeRemovedLeavesTheFileAtBothPlaces) {
  for (Device device : {Device::kSame, Device::kOther}) {
    SCOPED_TRACE(device_name(device));
    const auto folder = folder_on(device);
    if (!folder) continue;
    const fs::path inbox = home_ / (device == Device::kSame ? "inbox-same" : "inbox-other");
    const fs::path source = inbox / "keep.txt";
    write_file(source, "keep");
    const fs::path target = *folder / "keep.txt";
    fs::create_directories(*folder);

    // Declared outside the block so that the result outlives the frozen folder.
    common::Status moved;
    {
      const testing_support::ImmutableFolder frozen(inbox);
      if (!frozen.active()) GTEST_SKIP() << "cannot make a folder immutable here";
      moved = move_without_overwrite(source, target);
    }
    ASSERT_FALSE(moved);
    const std::string reason = "Operation not permitted (os error 1)";
    // The texts tell the two outcomes apart: on one device the file is retained at both places,
    // across devices the target is a separate copy.
    if (device == Device::kSame) {
      EXPECT_EQ(moved.error(), "File retained at both " + source.string() + " and " +
                                   target.string() + ": " + reason);
    } else {
      EXPECT_EQ(moved.error(),
                "Copy created at " + target.string() + "; source could not be removed: " + reason);
    }
    EXPECT_EQ(read_file(source), "keep");
    EXPECT_EQ(read_file(target), "keep");
  }
}

}  // namespace
}  // namespace operations
