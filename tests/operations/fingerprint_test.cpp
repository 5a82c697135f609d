/*
 * Checks that fingerprint returns the SHA-256 digest of a file's content, or an error for
 * something it will not read. Known digests cover empty, short and multi-read content, and several
 * threads repeat the work at once to show that calls do not disturb each other. The refusals cover
 * a link, a folder, a pipe and a missing path.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

TEST(Fingerprint, IsTheSha256OfTheBytesInLowerCaseHex) {
  testing_support::TempDir dir;
  // 600003 bytes span several 256 KiB reads and end in a partial one.
  std::string large(600003, '\0');
  // The pattern repeats every 251 bytes, which does not divide the read size: the second 256 KiB
  // block starts at another point of the pattern than the first. Blocks that were swapped or read
  // twice would therefore change the digest.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + 3) % 251);
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {large, "c7da63018979235ebe2b4dd6d7bc631e231f3a683319611e97c014ea7134e1c5"},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each case, so the digest has to follow the current content.
    const fs::path file = dir / "file";
    write_file(file, c.content);
    EXPECT_EQ(fingerprint(file), c.digest) << c.content.size() << " bytes";
  }
}

// Each thread hashes with a digest context of its own, started afresh for every file.
TEST(Fingerprint, ThreadsHashingAtOnceEachGetTheirFilesDigest) {
  testing_support::TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "empty", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        EXPECT_EQ(fingerprint(dir / "abc"),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        // A refusal in between leaves nothing behind for the next file.
        EXPECT_FALSE(fingerprint(dir / "missing").has_value());
        EXPECT_EQ(fingerprint(dir / "empty"),
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
      }
    });
  }
  // Joining has to come before the end of the scope: the threads use dir by reference, and
  // destroying a joinable std::thread ends the process.
  for (auto& thread : threads) thread.join();
}

TEST(Fingerprint, RefusesWhatIsNotARegularFile) {
  testing_support::TempDir dir;
  write_file(dir / "real.txt", "real");
  // The link leads to a regular file and is still refused, so the check looks at the link itself.
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  fs::create_directory(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer appears, so it has to be refused
  // without such a wait or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"link.txt", "Only regular files are supported"},
      {"folder", "Only regular files are supported"},
      {"pipe", "Only regular files are supported"},
      {"missing", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto digest = fingerprint(dir / c.name);
    ASSERT_FALSE(digest) << c.name;
    EXPECT_EQ(digest.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace operations
