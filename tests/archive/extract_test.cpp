#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "support/archive_writer.h"
#include "support/temp_dir.h"

namespace archive {
namespace {

namespace fs = std::filesystem;
using testing_support::ArchiveEntry;
using testing_support::ArchiveKind;
using testing_support::write_archive;
using Type = ArchiveEntry::Type;
using Listing = std::map<std::string, std::string>;

// Every name under a folder with its content, or what else it is: a link or a folder
// in a staging folder is a fault the map makes visible.
Listing listing(const fs::path& folder) {
  Listing found;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(item.path(), folder).string();
    const auto status = fs::symlink_status(item.path());
    if (fs::is_symlink(status)) {
      found[name] = "<link>";
    } else if (fs::is_directory(status)) {
      found[name] = "<folder>";
    } else if (fs::is_regular_file(status)) {
      found[name] = testing_support::read_file(item.path());
    } else {
      found[name] = "<other>";
    }
  }
  return found;
}

std::string patterned(size_t size) {
  std::string text(size, '\0');
  uint32_t state = 12345;
  for (char& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

class ExtractArchive : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1); }

  fs::path base() const { return cache_ / "tarnu/archive-imports"; }
  // After a failure the base must be there and hold nothing; nothing else in the cache.
  void expect_nothing_left() const {
    EXPECT_EQ(listing(cache_.path()),
              (Listing{{"tarnu", "<folder>"}, {"tarnu/archive-imports", "<folder>"}}));
  }
  fs::path fixture(const std::string& name, ArchiveKind kind,
                   const std::vector<ArchiveEntry>& entries,
                   testing_support::ArchiveOptions options = {}) const {
    const fs::path file = work_ / name;
    write_archive(file, kind, entries, options);
    return file;
  }

  testing_support::TempDir cache_;
  testing_support::TempDir work_;
  common::ManualClock clock_;
};

TEST_F(ExtractArchive, FlattensNestedFoldersWithClashNamesInEntryOrder) {
  const std::string big = patterned(100 * 1024 + 3);
  const std::string long_name = std::string(120, 'n') + ".md";
  const std::string long_path = "long/" + std::string(200, 'd') + "/" + long_name;
  const std::vector<ArchiveEntry> entries = {
      {"a/", "", Type::kDirectory},
      {"a/notes.txt", "first"},
      {"b/notes.txt", "second"},
      {"notes.txt", "third"},
      {"docs/deep/caf\xC3\xA9.bin", big},
      {"link.txt", "", Type::kSymlink, "notes.txt"},
      {long_path, "long"},
      {"empty", ""},
  };
  const Listing expected = {
      {"notes.txt", "first"},   {"notes (1).txt", "second"}, {"notes (2).txt", "third"},
      {"caf\xC3\xA9.bin", big}, {long_name, "long"},         {"empty", ""},
  };
  // Imports within one millisecond of the clock take the next attempt numbers.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.utc_now().time_since_epoch())
          .count();
  int attempt = 0;
  const std::pair<const char*, ArchiveKind> archives[] = {
      {"photos.ZIP", ArchiveKind::kZip},
      {"Backup.TAR.GZ", ArchiveKind::kTarGz},
      {"backup.tgz", ArchiveKind::kTarGz},
  };
  for (const auto& [name, kind] : archives) {
    SCOPED_TRACE(name);
    const auto extracted = extract_archive(fixture(name, kind, entries), clock_);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    EXPECT_EQ(extracted->extracted_count, expected.size());
    EXPECT_EQ(extracted->staging_folder.parent_path(), base());
    EXPECT_EQ(extracted->staging_folder.filename(),
              fmt::format("import-{}-{}-{}", ::getpid(), milliseconds, attempt++));
    EXPECT_EQ(listing(extracted->staging_folder), expected);
    for (const auto& [file, content] : expected) {
      struct stat status {};
      ASSERT_EQ(::stat((extracted->staging_folder / file).c_str(), &status), 0);
      EXPECT_EQ(status.st_mtim.tv_sec, 0) << file;
      EXPECT_EQ(status.st_mtim.tv_nsec, 0) << file;
    }
  }
  // A successful import keeps its folder; each import has one of its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(base()), fs::directory_iterator()), 3);
}

TEST_F(ExtractArchive, OnlyTheNameChoosesTheFormat) {
  const std::vector<ArchiveEntry> entries = {{"a.txt", "a"}};
  const fs::path zip = fixture("real.zip", ArchiveKind::kZip, entries);
  const fs::path tar = fixture("real.tar", ArchiveKind::kPlainTar, entries);
  const fs::path tar_gz = fixture("real.tar.gz", ArchiveKind::kTarGz, entries);
  const fs::path text = work_ / "text";
  testing_support::write_file(text, "plain words, no archive at all");
  struct Case {
    fs::path content;
    std::string name;
    std::string error;
    bool whole_text;  // else the error begins with it
  };
  const std::string unsupported =
      "Unsupported archive format. Choose a .zip, .tgz, or .tar.gz file.";
  const Case cases[] = {
      {tar, "backup.tar", unsupported, true},
      {tar_gz, "data.gz", unsupported, true},
      {zip, "a.7z", unsupported, true},
      {zip, "x.zi", unsupported, true},
      {zip, "zip", unsupported, true},
      {tar, "plain.tgz", "Failed to read tar archive: the file is not gzip-compressed", true},
      {zip, "zipped.tgz", "Failed to read tar archive: ", false},
      {tar_gz, "gzipped.zip", "Failed to read zip archive: ", false},
      {text, "text.tar.gz", "Failed to read tar archive: ", false},
      {text, "text.zip", "Failed to read zip archive: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = work_ / c.name;
    fs::copy_file(c.content, file);
    const auto extracted = extract_archive(file, clock_);
    ASSERT_FALSE(extracted.has_value());
    if (c.whole_text) {
      EXPECT_EQ(extracted.error(), c.error);
    } else {
      EXPECT_TRUE(extracted.error().starts_with(c.error)) << extracted.error();
      EXPECT_GT(extracted.error().size(), c.error.size());
    }
    expect_nothing_left();
  }
}

TEST_F(ExtractArchive, UnsafeEntryPathsEndTheImportAndWriteNothingOutside) {
  const fs::path outside = work_ / "outside";
  const std::string names[] = {
      "../evil.sh",
      "../../evil.sh",
      "a/../../evil.sh",
      (outside / "evil.sh").string(),
  };
  for (const ArchiveKind kind : {ArchiveKind::kZip, ArchiveKind::kTarGz}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const fs::path file = fixture(kind == ArchiveKind::kZip ? "evil.zip" : "evil.tgz", kind,
                                    {{"first.txt", "extracted before"}, {name, "#!/bin/sh"}});
      const auto extracted = extract_archive(file, clock_);
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error(), "Archive contains an unsafe path: " + name);
      expect_nothing_left();
      EXPECT_FALSE(fs::exists(outside));
    }
  }
}

TEST_F(ExtractArchive, LinksFoldersAndDevicesAreNeverCreated) {
  const fs::path outside = work_ / "outside";
  fs::create_directory(outside);
  const fs::path victim = work_ / "victim.txt";
  testing_support::write_file(victim, "keep me");
  struct Case {
    std::string name;
    ArchiveKind kind;
    std::vector<ArchiveEntry> entries;
    Listing expected;
  };
  const Case cases[] = {
      {"links.tgz",
       ArchiveKind::kTarGz,
       {
           {"sub", "", Type::kSymlink, outside.string()},
           {"sub/through-link.txt", "data"},
           {"up", "", Type::kSymlink, "../.."},
           {"victim.txt", "", Type::kHardlink, victim.string()},
           {"../hard.txt", "", Type::kHardlink, victim.string()},
           {"../escape", "", Type::kSymlink, "/"},
           {"../up/", "", Type::kDirectory},
           {"/abs/", "", Type::kDirectory},
           {"dev/tty", "", Type::kDevice},
       },
       {{"through-link.txt", "data"}}},
      {"links.zip",
       ArchiveKind::kZip,
       {
           {"sub", "", Type::kSymlink, outside.string()},
           {"sub/through-link.txt", "data"},
           {"../escape", "", Type::kSymlink, "/"},
           {"../up/", "", Type::kDirectory},
       },
       {{"through-link.txt", "data"}}},
      {"folders.tgz",
       ArchiveKind::kTarGz,
       {{"a/", "", Type::kDirectory}, {"a/b/", "", Type::kDirectory}},
       {}},
      {"folders.zip", ArchiveKind::kZip, {{"a/", "", Type::kDirectory}}, {}},
      {"nothing.tgz", ArchiveKind::kTarGz, {}, {}},
      {"nothing.zip", ArchiveKind::kZip, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_archive(fixture(c.name, c.kind, c.entries), clock_);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    EXPECT_EQ(extracted->extracted_count, c.expected.size());
    EXPECT_TRUE(fs::is_directory(extracted->staging_folder));
    EXPECT_EQ(listing(extracted->staging_folder), c.expected);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(testing_support::read_file(victim), "keep me");
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
}

TEST_F(ExtractArchive, AFailureDeletesTheStagingFolderWithWhatWasExtracted) {
  const std::string big = patterned(256 * 1024);
  const fs::path truncated = fixture("cut.tgz", ArchiveKind::kTarGz, {{"big.bin", big}});
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const fs::path missing = work_ / "missing.zip";
  struct Case {
    fs::path file;
    std::string error;
    bool whole_text;
  };
  const Case cases[] = {
      {fixture("dot.tgz", ArchiveKind::kTarGz, {{"ok.txt", "ok"}, {".", "x"}}),
       "Archive entry has no file name: .", true},
      {fixture("secret.zip", ArchiveKind::kZip, {{"secret.txt", "hidden"}}, {.encrypted = true}),
       "Failed to read zip entry: encrypted entries are not supported", true},
      {missing,
       "Failed to open archive " + missing.string() + ": No such file or directory (os error 2)",
       true},
      {truncated, "Failed to extract " + base().string() + "/import-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto extracted = extract_archive(c.file, clock_);
    ASSERT_FALSE(extracted.has_value());
    if (c.whole_text) {
      EXPECT_EQ(extracted.error(), c.error);
    } else {
      EXPECT_TRUE(extracted.error().starts_with(c.error)) << extracted.error();
      EXPECT_NE(extracted.error().find("/big.bin: "), std::string::npos) << extracted.error();
    }
    expect_nothing_left();
  }
}

// The gzip trailer's CRC-32 and length are checked: a damaged archive once imported
// wrong bytes as a success. Patterned data is stored uncompressed by deflate, so a bit
// flipped in the middle still reads as valid deflate data. The damage shows while the
// data is read, or, when the tar reader stops at the end of a decompressed buffer (here
// a header and data filling five 64 KiB buffers exactly), only once the rest of the
// stream has been read after the last entry.
TEST_F(ExtractArchive, ADamagedGzipStreamFailsTheImport) {
  struct Archive {
    const char* name;
    size_t data_size;
    const char* failure;
  };
  const Archive archives[] = {
      {"small.tgz", 64 * 1024, "Failed to extract "},
      {"exact.tgz", 5 * 64 * 1024 - 2 * 512, "Failed to read tar entry: "},
  };
  struct Damage {
    const char* name;
    size_t from_end;  // where the byte whose lowest bit is flipped stands
    const char* check;
  };
  const Damage damages[] = {
      {"data", 0, "incorrect data check"},
      {"crc", 8, "incorrect data check"},
      {"length", 4, "incorrect length check"},
  };
  for (const auto& a : archives) {
    const std::string good = testing_support::read_file(
        fixture(a.name, ArchiveKind::kTarGz, {{"data.bin", patterned(a.data_size)}}));
    for (const auto& d : damages) {
      SCOPED_TRACE(fmt::format("{} {}", a.name, d.name));
      std::string damaged = good;
      const size_t at = d.from_end == 0 ? good.size() / 2 : good.size() - d.from_end;
      damaged[at] = static_cast<char>(damaged[at] ^ 1);
      testing_support::write_file(work_ / "damaged.tgz", damaged);
      const auto extracted = extract_archive(work_ / "damaged.tgz", clock_);
      ASSERT_FALSE(extracted.has_value());
      EXPECT_THAT(extracted.error(), testing::StartsWith(a.failure));
      EXPECT_THAT(extracted.error(),
                  testing::EndsWith(fmt::format("the compressed data is damaged ({})", d.check)));
      expect_nothing_left();
    }
  }
}

// A tar header that gives a smaller size than its entry's data holds: the tar reader
// then takes the rest of the data for what follows the entry. It once passed over what
// did not check out as a header, or stopped at a zero block taken for the archive's end,
// and imported a 100-byte prefix of the entry as the file.
TEST_F(ExtractArchive, AnEntryLongerThanItsTarHeaderSaysFailsTheImport) {
  const std::string damaged_header =
      "Failed to read tar entry: Damaged tar archive: no valid header where the next entry "
      "should begin (the entry before it may be longer than its header says)";
  const std::string data_after_end =
      "Failed to read tar entry: data follows the end of the archive (an entry may be longer "
      "than its header says)";
  // The header says 100 bytes, so the next header is looked for 512 bytes into the data.
  const std::string zeros_from_512 = "start" + std::string(507, 'x') + std::string(1024, '\0');
  struct Case {
    const char* name;
    std::string content;
    const std::string& error;
  };
  const Case cases[] = {
      {"text", std::string(1000, 'x'), damaged_header},
      {"patterned", patterned(64 * 1024), damaged_header},
      {"two zero blocks, then data", zeros_from_512 + "the rest", data_after_end},
      {"one zero block, then data", zeros_from_512.substr(0, 1024) + std::string(600, 'y'),
       data_after_end},
      {"zeros after the tar's end", zeros_from_512 + std::string(100 * 1024, '\0') + "z",
       data_after_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveEntry lying("big.txt", c.content);
    lying.stated_size = 100;
    const auto extracted = extract_archive(
        fixture("lying.tgz", ArchiveKind::kTarGz, {{"first.txt", "extracted before"}, lying}),
        clock_);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error(), c.error);
    expect_nothing_left();
  }
}

// Tar writers fill the last record with zeros after the end blocks; GNU tar writes long
// names as entries of their own. Neither is data after the end.
TEST_F(ExtractArchive, ATarGzMadeByGnuTarImports) {
  if (std::system("tar --version 2>/dev/null | grep -q 'GNU tar'") != 0) {
    GTEST_SKIP() << "GNU tar is not installed";
  }
  const fs::path tree = work_ / "tree";
  const std::string long_name = std::string(150, 'l') + ".txt";
  const Listing files = {
      {"a.txt", "a"},
      {"block.bin", patterned(512)},
      {"empty", ""},
      {"sub/" + long_name, "long"},
      {"sub/record.bin", patterned(10240 - 512)},
  };
  for (const auto& [name, content] : files) {
    fs::create_directories((tree / name).parent_path());
    testing_support::write_file(tree / name, content);
  }
  const fs::path tgz = work_ / "gnu.tar.gz";
  ASSERT_EQ(std::system(fmt::format("tar czf '{}' -C '{}' .", tgz.string(), tree.string()).c_str()),
            0);
  const auto extracted = extract_archive(tgz, clock_);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  EXPECT_EQ(extracted->extracted_count, files.size());
  EXPECT_EQ(listing(extracted->staging_folder), (Listing{{"a.txt", "a"},
                                                         {"block.bin", patterned(512)},
                                                         {"empty", ""},
                                                         {long_name, "long"},
                                                         {"record.bin", patterned(10240 - 512)}}));
}

// A few kilobytes of zip can hold gigabytes of zeros, which only the volume's free space
// once stopped. The bound counts bytes as they are written, over all entries: here 4 MiB,
// the allowance, since 100 times each archive is less.
TEST_F(ExtractArchive, AnArchiveThatUnpacksToAHundredTimesItsSizeIsRefused) {
  const std::string refusal =
      "The archive unpacks to more than 100 times its own size, as archives made to fill a disk "
      "do: it is not imported";
  const std::string zeros(5 * 1024 * 1024, '\0');
  const std::string two_mib(2 * 1024 * 1024, '\0');
  struct Case {
    const char* name;
    ArchiveKind kind;
    std::vector<ArchiveEntry> entries;
  };
  const Case cases[] = {
      {"zeros.zip", ArchiveKind::kZip, {{"zeros.bin", zeros}}},
      {"zeros.tgz", ArchiveKind::kTarGz, {{"zeros.bin", zeros}}},
      {"parts.zip", ArchiveKind::kZip, {{"1", two_mib}, {"2", two_mib}, {"3", two_mib}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_archive(fixture(c.name, c.kind, c.entries), clock_);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error(), refusal);
    expect_nothing_left();
  }
}

// Text that compresses far past the ratio is imported while it stays under the allowance,
// and more than the allowance is imported when the archive is large enough for it.
TEST_F(ExtractArchive, AnArchiveWithinTheExpansionBoundImports) {
  std::string log;
  while (log.size() < 3 * 1024 * 1024) log += "2024-05-01 12:00:00 INFO the same line again\n";
  struct Case {
    const char* name;
    ArchiveKind kind;
    std::vector<ArchiveEntry> entries;
  };
  const Case cases[] = {
      {"logs.tgz", ArchiveKind::kTarGz, {{"app.log", log}, {"notes.txt", "a few words"}}},
      {"photos.zip",
       ArchiveKind::kZip,
       {{"a.jpg", patterned(3 * 1024 * 1024)}, {"b.jpg", patterned(3 * 1024 * 1024 + 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = fixture(c.name, c.kind, c.entries);
    const auto extracted = extract_archive(file, clock_);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    Listing expected;
    for (const auto& entry : c.entries) expected[entry.path] = entry.content;
    EXPECT_EQ(listing(extracted->staging_folder), expected);
  }
}

// A NUL ends a name for the system, so "a\0b.txt" once landed as "a".
TEST_F(ExtractArchive, AZipEntryNameHoldingANulIsRefused) {
  const fs::path zip =
      fixture("nul.zip", ArchiveKind::kZip, {{"ok.txt", "ok"}, {"dir/a_b.txt", "x"}});
  std::string bytes = testing_support::read_file(zip);
  for (size_t at = bytes.find("a_b.txt"); at != std::string::npos; at = bytes.find("a_b.txt", at)) {
    bytes[at + 1] = '\0';
  }
  testing_support::write_file(zip, bytes);
  const auto extracted = extract_archive(zip, clock_);
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error(), "Archive contains an unsafe path: dir/a\\0b.txt");
  expect_nothing_left();
}

// A few kilobytes of archive can hold gigabytes. On a 4 MiB volume, 5% of it must stay
// free: one entry too big, or entries that fit one by one but not together, are refused.
TEST_F(ExtractArchive, AnImportMustLeaveFivePercentOfTheVolumeFree) {
  testing_support::TempDir volume;
  if (::mount("tarnu-test", volume.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    const fs::path& at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume.path()};
  setenv("XDG_CACHE_HOME", volume.path().c_str(), 1);
  const std::string mib(1024 * 1024, 'z');
  const std::string refusal =
      "Not enough free space to unpack the archive: it would leave less "
      "than 5% of the volume of " +
      (volume / "tarnu/archive-imports").string() + " free";
  struct Case {
    const char* name;
    ArchiveKind kind;
    std::vector<ArchiveEntry> entries;
    bool fits;
  };
  const Case cases[] = {
      {"bomb.zip", ArchiveKind::kZip, {{"zeros.bin", std::string(8 * 1024 * 1024, '\0')}}, false},
      {"many.tgz", ArchiveKind::kTarGz, {{"1", mib}, {"2", mib}, {"3", mib}, {"4", mib}}, false},
      {"three.tgz", ArchiveKind::kTarGz, {{"1", mib}, {"2", mib}, {"3", mib}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_archive(fixture(c.name, c.kind, c.entries), clock_);
    if (c.fits) {
      ASSERT_TRUE(extracted.has_value()) << extracted.error();
      EXPECT_EQ(extracted->extracted_count, 3u);
      fs::remove_all(extracted->staging_folder);
    } else {
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error(), refusal);
      EXPECT_TRUE(fs::is_empty(volume / "tarnu/archive-imports"));
    }
  }
}

// A named pipe under an archive's name once kept the import waiting for ever.
TEST_F(ExtractArchive, OnlyARegularFileIsOpened) {
  for (const char* name : {"x.zip", "x.tgz"}) {
    SCOPED_TRACE(name);
    const fs::path pipe = work_ / name;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto extracted = extract_archive(pipe, clock_);
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error(),
              "Failed to open archive " + pipe.string() + ": not a regular file (a named pipe)");
    expect_nothing_left();
  }
}

TEST_F(ExtractArchive, StagingBaseFollowsAnAbsoluteXdgCacheHomeElseTheHome) {
  testing_support::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const fs::path zip = fixture("one.zip", ArchiveKind::kZip, {{"a.txt", "a"}});
  struct Case {
    const char* xdg;  // nullptr: unset
    fs::path expected;
  };
  const Case cases[] = {
      {cache_.path().c_str(), cache_ / "tarnu/archive-imports"},
      {"relative/cache", home / ".cache/tarnu/archive-imports"},
      {nullptr, home / ".cache/tarnu/archive-imports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
    if (c.xdg == nullptr) {
      unsetenv("XDG_CACHE_HOME");
    } else {
      setenv("XDG_CACHE_HOME", c.xdg, 1);
    }
    const auto extracted = extract_archive(zip, clock_);
    ASSERT_TRUE(extracted.has_value()) << extracted.error();
    EXPECT_EQ(extracted->staging_folder.parent_path(), c.expected);
  }
}

TEST_F(ExtractArchive, ABaseThatCannotBeCreatedIsReported) {
  testing_support::write_file(cache_ / "tarnu", "a file where the folder should be");
  const auto extracted =
      extract_archive(fixture("one.zip", ArchiveKind::kZip, {{"a.txt", "a"}}), clock_);
  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error(), "Failed to create archive import folder " + base().string() +
                                   ": Not a directory (os error 20)");
}

// A process that holds the lock of a file, as a live import holds its marker, until it
// is let go.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)::write(ready[1], &locked, 1);
      char ignored;
      (void)::read(release[0], &ignored, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char locked = '0';
    locked_ = ::read(ready[0], &locked, 1) == 1 && locked == '1';
    ::close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(ExtractArchive, TheSweepRemovesOnlyTheFoldersOfImportsCutShort) {
  const fs::path outside = work_ / "outside";
  testing_support::write_file(outside / "keep.txt", "not the program's");
  testing_support::write_file(outside / ".tarnu-unpacking", "");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // content "<link>": to outside
    bool marker_held;                                        // by another, living process
    bool removed;
  };
  const std::string marker = ".tarnu-unpacking";
  const Case cases[] = {
      {"import-41-7-0",
       {{marker, ""}, {"photo.jpg", "whole"}, {"film.mp4", "cut sh"}, {"outside", "<link>"}},
       false,
       true},
      {"import-41-7-1", {{"photo.jpg", "whole"}, {"notes.txt", "left by the scan"}}, false, false},
      {"import-42-7-0", {{marker, ""}, {"film.mp4", "being written"}}, true, false},
      // Killed before its marker was in place: nothing had been extracted yet.
      {"import-43-7-0", {{".tarnu-unpacking.new", ""}}, false, false},
      {"Downloads", {{marker, ""}, {"photo.jpg", "mine"}}, false, false},
  };
  std::vector<std::unique_ptr<LockHolder>> holders;
  for (const auto& c : cases) {
    fs::create_directories(base() / c.name);
    for (const auto& [file, content] : c.files) {
      if (content == "<link>") {
        fs::create_directory_symlink(outside, base() / c.name / file);
      } else {
        testing_support::write_file(base() / c.name / file, content);
      }
    }
    if (c.marker_held) {
      holders.push_back(std::make_unique<LockHolder>(base() / c.name / marker));
      ASSERT_TRUE(holders.back()->locked()) << c.name;
    }
  }
  testing_support::write_file(base() / "import-44-7-0", "a file, not a folder");
  fs::create_directory_symlink(outside, base() / "import-45-7-0");
  const Listing before = listing(base());
  const Listing outside_before = listing(outside);

  remove_interrupted_imports();

  Listing expected = before;
  for (const auto& c : cases) {
    if (!c.removed) continue;
    std::erase_if(expected, [&](const auto& item) {
      return item.first == c.name || item.first.starts_with(c.name + "/");
    });
  }
  EXPECT_EQ(listing(base()), expected);
  EXPECT_EQ(listing(outside), outside_before);
}

TEST_F(ExtractArchive, TheSweepLeavesABaseItCannotReadAsItIs) {
  remove_interrupted_imports();
  EXPECT_TRUE(fs::is_empty(cache_.path())) << "a missing base is not created";
  testing_support::write_file(cache_ / "tarnu/archive-imports", "a file where the base goes");
  remove_interrupted_imports();
  EXPECT_EQ(testing_support::read_file(base()), "a file where the base goes");
}

// The marker holds its name while the entries are written, so an entry of that name gets
// a clash name, and the finished import is not taken for one cut short.
TEST_F(ExtractArchive, AnEntryNamedLikeTheMarkerIsImportedAndItsFolderStays) {
  const auto extracted = extract_archive(
      fixture("odd.tgz", ArchiveKind::kTarGz, {{".tarnu-unpacking", "mine"}, {"a.txt", "a"}}),
      clock_);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  const Listing expected = {{".tarnu-unpacking (1)", "mine"}, {"a.txt", "a"}};
  EXPECT_EQ(listing(extracted->staging_folder), expected);
  remove_interrupted_imports();
  EXPECT_EQ(listing(extracted->staging_folder), expected);
}

// Names and sizes, for a failure message that does not print megabytes.
std::string sizes(const Listing& files) {
  std::string text;
  for (const auto& [name, content] : files) text += fmt::format(" {}:{}", name, content.size());
  return text;
}

TEST_F(ExtractArchive, AnImportKilledWhileItUnpacksIsSweptWholeAndAFinishedOneStays) {
  // Incompressible entries of megabytes each: a kill sent once the first holds data lands
  // while the others are still to come.
  const std::string data = patterned(4 * 1024 * 1024);
  std::vector<ArchiveEntry> entries;
  Listing complete;
  for (int i = 0; i < 4; ++i) {
    entries.emplace_back(fmt::format("part-{}.bin", i), data);
    complete[entries.back().path] = data;
  }
  const fs::path zip = fixture("big.zip", ArchiveKind::kZip, entries);
  const auto imports_of = [&](pid_t pid) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator item(base(), error), end; !error && item != end;
         item.increment(error)) {
      if (item->path().filename().string().starts_with(fmt::format("import-{}-", pid))) {
        found.push_back(item->path());
      }
    }
    return found;
  };
  const auto writing = [](const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator item(folder, error), end; !error && item != end;
         item.increment(error)) {
      std::error_code unreadable;
      const auto size = item->file_size(unreadable);
      if (!item->path().filename().string().starts_with('.') && !unreadable && size > 0) {
        return true;
      }
    }
    return false;
  };

  // A kill may land after the end; such a run checks a finished import instead, and the
  // next run tries again.
  bool cut_short = false;
  for (int run = 0; run < 20 && !cut_short; ++run) {
    SCOPED_TRACE(run);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(extract_archive(zip, clock_).has_value() ? 0 : 1);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0) {
      const auto folders = imports_of(child);
      if (!folders.empty() && writing(folders.front())) {
        ::kill(child, SIGKILL);
        ended = ::waitpid(child, &status, 0);
        break;
      }
      ::sched_yield();
    }
    ASSERT_EQ(ended, child);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the import failed";
    // What the child left, read once it is gone: it no longer changes.
    const auto folders = imports_of(child);
    ASSERT_EQ(folders.size(), 1u);
    const Listing left = listing(folders.front());
    Listing entries_left = left;
    std::erase_if(entries_left, [](const auto& item) { return item.first.starts_with('.'); });
    cut_short = entries_left != complete;

    remove_interrupted_imports();

    if (left == complete) {
      EXPECT_TRUE(listing(folders.front()) == complete) << sizes(listing(folders.front()));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folders.front())))
          << "left:" << sizes(left) << "; now:" << sizes(listing(folders.front()));
    }
  }
  EXPECT_TRUE(cut_short) << "no kill landed while an entry was being written";

  const auto extracted = extract_archive(zip, clock_);
  ASSERT_TRUE(extracted.has_value()) << extracted.error();
  remove_interrupted_imports();
  EXPECT_TRUE(listing(extracted->staging_folder) == complete)
      << sizes(listing(extracted->staging_folder));
}

}  // namespace
}  // namespace archive
