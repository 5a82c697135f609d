/*
 * Runs write_file_durably on real files in a temporary folder and checks what is left on disk:
 * content, permission bits, inode and the names in the folder. Successful writes come first, then
 * targets that must be refused, then a write that fails partway. A stray temporary file shows up
 * as an extra name, so the tests compare whole folder listings and don't need to know how such a
 * file is called.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace common {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Sorted because directory_iterator promises no order, and the callers compare whole lists.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

mode_t permission_bits(const std::filesystem::path& path) {
  struct stat status {};
  // lstat reads the entry itself, not what a link leads to. ASSERT_EQ can't be used in a function
  // that returns a value; after a failure the zeroed status yields 0.
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 0777;
}

TEST(WriteFileDurably, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Longer than the new text on purpose: overwriting in place without truncating would leave "new
  // content that is longer".
  write_file(dir / "list", "old content that is longer");
  ASSERT_TRUE(write_file_durably(dir / "list", "new"));
  EXPECT_EQ(read_file(dir / "list"), "new");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"list"});
}

TEST(WriteFileDurably, KeepsPermissionBitsOrUsesTheDefault) {
  TempDir dir;
  write_file(dir / "kept", "x");
  // Differs from the 0644 expected of a new file, so falling back to the default would be noticed.
  ASSERT_EQ(::chmod((dir / "kept").c_str(), 0640), 0);
  ASSERT_TRUE(write_file_durably(dir / "kept", "y"));
  EXPECT_EQ(permission_bits(dir / "kept"), 0640u);

  // The umask belongs to the whole process and comes from whoever starts the tests. Fixing it at
  // 022 makes the result predictable: 0666 without those bits is 0644.
  const mode_t umask_bits = ::umask(022);
  ASSERT_TRUE(write_file_durably(dir / "new", "y"));
  ::umask(umask_bits);
  EXPECT_EQ(permission_bits(dir / "new"), 0644u);
}

// Only a regular file is replaced: the rename would lose anything else at the name,
// and writing through a link would reach a file of the user's.
TEST(WriteFileDurably, LeavesAnythingButARegularFileAsItIs) {
  struct Case {
    // Becomes part of the expected error text below, so it must match the wording of
    // write_file_durably exactly.
    const char* kind;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](const std::filesystem::path& at) {
         write_file(at.parent_path() / "precious.txt", "the user's own file");
         std::filesystem::create_symlink(at.parent_path() / "precious.txt", at);
       }},
      {"a symbolic link",
       [](const std::filesystem::path& at) {
         // A dangling link: a check that followed it would find nothing and take the name for
         // free.
         std::filesystem::create_symlink(at.parent_path() / "nowhere", at);
       }},
      {"a named pipe",
       [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a socket",
       [](const std::filesystem::path& at) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Strictly less, so that strcpy has room for the terminating null.
         ASSERT_LT(at.native().size(), sizeof(address.sun_path));
         std::strcpy(address.sun_path, at.c_str());
         const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
         ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
       }},
      {"a folder", [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
      // /dev/null's numbers. Making a device takes privileges that an ordinary user
      // lacks; the case is then passed over.
      {"a device",
       [](const std::filesystem::path& at) {
         (void)::mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::filesystem::path target = dir / ".tarnuignore";
    c.make(target);
    // symlink_status looks at the link itself; following it would skip the dangling link as if
    // nothing had been made.
    if (!std::filesystem::exists(std::filesystem::symlink_status(target))) continue;
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    const auto names_before = entries_of(dir.path());

    const Status written = write_file_durably(target, "a\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(),
              target.string() + " was left as it is: it is " + c.kind + ", not a regular file");
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    // A file renamed over the target would bring its own inode, even with the same mode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(entries_of(dir.path()), names_before) << "no temporary file left";
    if (std::filesystem::exists(dir / "precious.txt")) {
      EXPECT_EQ(read_file(dir / "precious.txt"), "the user's own file");
    }
  }
}

// A write that runs out of room (here: past the file size limit, in a child so the
// limit stays there) must leave the earlier file whole and no temporary file behind.
TEST(WriteFileDurably, FailedWriteLeavesTheEarlierFileWhole) {
  TempDir dir;
  write_file(dir / "list", "keep-me.txt");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process; ignored, it lets the write fail with an error the
    // child can check.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
    // from the test program. Code 10 means the limit could not be set.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    const auto saved = write_file_durably(dir / "list", std::string(4096, 'x'));
    if (saved) ::_exit(11);
    ::_exit(saved.error() == "File too large (os error 27)" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal killed the child, which then has no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: reported success, 12: another error text";
  EXPECT_EQ(read_file(dir / "list"), "keep-me.txt");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"list"});
}

}  // namespace
}  // namespace common
