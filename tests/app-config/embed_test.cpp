/*
 * Runs the tarnu-embed program as a child process and judges it by its exit status, its error text
 * and the source file it writes. All runs go through embed(), which waits for the child before it
 * reads the messages. The page tests begin with a complete dist folder in a temporary directory
 * and then alter it, while the icon test uses the real icons of the source tree. A refused run
 * must end with status 1 and leave no output file.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. The child is given the test's own environment
// through it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

const std::vector<std::string> kPageFiles = {"index.html",
                                             "assets/index-eDuDEkTW.js",
                                             "assets/index-W0tKh1SL.css",
                                             "tarnulogo.png",
                                             "favicon.svg",
                                             "tarnu-mark.svg"};

struct EmbedRun {
  // Stays -1 when the child cannot be started or is ended by a signal, which matches neither 0 nor
  // 1, the codes the tests expect.
  int status = -1;
  std::string errors;
};

// tarnu-embed as the build runs it, with its standard error kept in a file.
EmbedRun embed(const TempDir& dir, std::vector<std::string> args) {
  // The program's path becomes argv[0]. Insert it before the loop below: argv points into these
  // strings, and a later insertion could move them.
  args.insert(args.begin(), TARNU_EMBED);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  // The argument list must end with a null pointer, which is how the child finds its end.
  argv.push_back(nullptr);
  const fs::path errors = dir / "errors.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is standard error. O_TRUNC drops the messages of an earlier run in the same
  // directory, so each result holds only its own.
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EmbedRun run;
  // posix_spawn returns an error number, not -1, so 0 is its only success.
  if (posix_spawn(&pid, TARNU_EMBED, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.errors = read_file(errors);
  return run;
}

std::vector<std::string> page_args(const TempDir& dir) {
  std::vector<std::string> args = {"page", (dir / "dist").string(), (dir / "assets.cpp").string()};
  args.insert(args.end(), kPageFiles.begin(), kPageFiles.end());
  return args;
}

class EmbedPage : public testing::Test {
 protected:
  void SetUp() override {
    // The content includes the file's name, so no two files hold the same bytes.
    for (const auto& file : kPageFiles) write_file(dir_ / "dist" / file, "bytes of " + file);
  }
  TempDir dir_;
};

TEST_F(EmbedPage, WritesTheTableOnceForTheSameFiles) {
  const EmbedRun first = embed(dir_, page_args(dir_));
  ASSERT_EQ(first.status, 0) << first.errors;
  const std::string table = read_file(dir_ / "assets.cpp");
  for (const auto& file : kPageFiles)
    EXPECT_NE(table.find("{\"/" + file + "\", kFile"), std::string::npos) << file;

  // The same page again leaves the file as it was, so the build compiles nothing again.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Setting the time back an hour makes a rewrite visible even if both runs fall within one tick
  // of the file system's clock.
  fs::last_write_time(dir_ / "assets.cpp", old_time);
  ASSERT_EQ(embed(dir_, page_args(dir_)).status, 0);
  EXPECT_EQ(fs::last_write_time(dir_ / "assets.cpp"), old_time);
  write_file(dir_ / "dist/index.html", "changed");
  ASSERT_EQ(embed(dir_, page_args(dir_)).status, 0);
  EXPECT_NE(fs::last_write_time(dir_ / "assets.cpp"), old_time);
}

TEST_F(EmbedPage, RefusesADistWithOtherFiles) {
  // One file goes and another comes, so the folder still holds six: a check that merely counted
  // files would accept it.
  fs::remove(dir_ / "dist/tarnu-mark.svg");
  write_file(dir_ / "dist/assets/index-new.js", "");
  const EmbedRun run = embed(dir_, page_args(dir_));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("must hold exactly the page's 6 files"), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("missing: tarnu-mark.svg"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("not part of the page: assets/index-new.js"), std::string::npos)
      << run.errors;
  EXPECT_FALSE(fs::exists(dir_ / "assets.cpp"));
}

TEST_F(EmbedPage, RefusesALinkOrAMissingDist) {
  fs::remove(dir_ / "dist/favicon.svg");
  // The link leads to an existing regular file, so a check that follows links would find nothing
  // wrong.
  fs::create_symlink(dir_ / "dist/index.html", dir_ / "dist/favicon.svg");
  EmbedRun run = embed(dir_, page_args(dir_));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("favicon.svg in"), std::string::npos) << run.errors;

  fs::remove_all(dir_ / "dist");
  run = embed(dir_, page_args(dir_));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.errors.find("is no folder: build the page first"), std::string::npos) << run.errors;
}

TEST(EmbedWindowIcon, TakesA32PixelImageAndALargerOneForTheTraySizes) {
  TempDir dir;
  const fs::path icons = fs::path(TARNU_SOURCE_DIR) / "app-config/icons";
  const std::string small = (icons / "32x32.png").string();
  const std::string large = (icons / "128x128.png").string();
  const EmbedRun good = embed(dir, {"window-icon", small, large, (dir / "icon.cpp").string()});
  ASSERT_EQ(good.status, 0) << good.errors;
  const std::string source = read_file(dir / "icon.cpp");
  EXPECT_NE(source.find("Icon embedded_window_icon() { return {32, 32, kPixels}; }"),
            std::string::npos);
  EXPECT_NE(source.find("Icon{16, 16, kPixels16}"), std::string::npos);
  // The 32 pixel entry names the same kPixels array as the window icon above.
  EXPECT_NE(source.find("Icon{32, 32, kPixels}"), std::string::npos);
  EXPECT_NE(source.find("Icon{64, 64, kPixels64}"), std::string::npos);

  struct Case {
    std::string small;
    std::string large;
    std::string error;
  };
  // Each row has one wrong argument: a 128 pixel image as the small one, then a 32 pixel image as
  // the large one, which is below the minimum of 64.
  const Case refused[] = {
      {large, large, "must be 32 x 32 pixels"},
      {small, small, "must be square and at least 64 pixels wide"},
  };
  for (const auto& c : refused) {
    const EmbedRun run = embed(dir, {"window-icon", c.small, c.large, (dir / "bad.cpp").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(c.error), std::string::npos) << run.errors;
    // The refused runs write to a name of their own, because icon.cpp already exists from the good
    // run.
    EXPECT_FALSE(fs::exists(dir / "bad.cpp"));
  }
}

}  // namespace
