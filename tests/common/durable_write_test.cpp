#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "ignore/ignore.h"
#include "support/temp_dir.h"

namespace ignore {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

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
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return status.st_mode & 0777;
}

TEST(WriteFileDurably, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "list", "old content that is longer");
  ASSERT_TRUE(write_file_durably(dir / "list", "new"));
  EXPECT_EQ(read_file(dir / "list"), "new");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"list"});
}

TEST(WriteFileDurably, KeepsPermissionBitsOrUsesTheDefault) {
  TempDir dir;
  write_file(dir / "kept", "x");
  ASSERT_EQ(::chmod((dir / "kept").c_str(), 0640), 0);
  ASSERT_TRUE(write_file_durably(dir / "kept", "y"));
  EXPECT_EQ(permission_bits(dir / "kept"), 0640u);

  const mode_t umask_bits = ::umask(022);
  ASSERT_TRUE(write_file_durably(dir / "new", "y"));
  ::umask(umask_bits);
  EXPECT_EQ(permission_bits(dir / "new"), 0644u);
}

TEST(WriteFileDurably, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_file(dir / "precious.txt", "the user's own file");
  std::filesystem::create_symlink(dir / "precious.txt", dir / ".tarnuignore");
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"a"}));
  EXPECT_EQ(read_file(dir / "precious.txt"), "the user's own file");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / ".tarnuignore"));
  EXPECT_EQ(load_tarnuignore(dir.path().string()), std::vector<std::string>{"a"});
}

// A write that runs out of room (here: past the file size limit, in a child so the
// limit stays there) must leave the earlier list whole and no temporary file behind.
TEST(WriteFileDurably, FailedWriteLeavesTheEarlierFileWhole) {
  TempDir dir;
  ASSERT_TRUE(save_tarnuignore(dir.path().string(), {"keep-me.txt"}));
  const std::string before = read_file(dir / ".tarnuignore");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    const auto saved = save_tarnuignore(dir.path().string(), {std::string(4096, 'x')});
    if (saved) ::_exit(11);
    ::_exit(saved.error() == "File too large (os error 27)" ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: reported success, 12: another error text";
  EXPECT_EQ(read_file(dir / ".tarnuignore"), before);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{".tarnuignore"});
}

}  // namespace
}  // namespace ignore
