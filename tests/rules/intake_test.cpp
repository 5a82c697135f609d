#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rules/rules.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

const std::string kPngHead = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR";

TEST(ScanFile, FactsOfRegularFiles) {
  struct Case {
    std::string name;
    std::string content;
    std::string expected_name;
    std::string extension;
  };
  const Case cases[] = {
      {"Photo.JPG", std::string(2048, 'x'), "Photo.JPG", "jpg"},
      {"backup.tar.gz", "data", "backup.tar.gz", "gz"},
      {"\xC3\x84RGER.\xC3\x84"
       "B",
       "x",
       "\xC3\x84RGER.\xC3\x84"
       "B",
       "\xC3\xA4"
       "b"},
      // Without an extension of its own the content decides.
      {"README", kPngHead, "README", "png"},
      {"README2", "", "README2", ""},
      {"notes.", kPngHead, "notes.", "png"},
      // An extension that is not text is treated as none; the name is kept readable.
      {"scan.\xFF", "%PDF-1.7\n", "scan.\xEF\xBF\xBD", "pdf"},
      {"bad\xFF.JPG", "x", "bad\xEF\xBF\xBD.JPG", "jpg"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.content);
    const auto info = scan_file(dir / c.name);
    ASSERT_TRUE(info.has_value()) << c.expected_name;
    EXPECT_EQ(info->path, dir / c.name);
    EXPECT_EQ(info->name, c.expected_name);
    EXPECT_EQ(info->extension, c.extension) << c.expected_name;
    EXPECT_EQ(info->size, c.content.size()) << c.expected_name;
  }
}

TEST(ScanFile, GivesNothingForWhatIsNotAnOrganizableRegularFile) {
  TempDir dir;
  write_file(dir / "target.txt", "x");
  std::filesystem::create_symlink(dir / "target.txt", dir / "link.txt");
  std::filesystem::create_directory(dir / "folder.d");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  write_file(dir / ".env", "SECRET=1");
  write_file(dir / "Thumbs.db", "x");
  for (const char* name :
       {"link.txt", "folder.d", "pipe.txt", "missing.txt", ".env", "Thumbs.db"}) {
    EXPECT_FALSE(scan_file(dir / name).has_value()) << name;
  }
  EXPECT_TRUE(scan_file(dir / "target.txt").has_value());
}

TEST(ShouldIgnoreFile, SystemHiddenAndUnfinishedNames) {
  struct Case {
    std::string path;
    bool ignored;
  };
  const Case cases[] = {
      {"/d/.env", true},
      {"/d/Thumbs.db", true},
      {"/d/THUMBS.DB", true},
      {"/d/Desktop.INI", true},
      {"/d/boot.ini", true},
      {"/d/swapfile.sys", true},
      {"/d/video.mp4.crdownload", true},
      {"/d/report.PART", true},
      {"/d/setup.download", true},
      {"/d/video.mp4.ARIA2", true},
      {"a.tmp", true},
      {"/d/notes.tmp.txt", false},
      {"/d/thumbs.db.bak", false},
      {"/d/my thumbs.db", false},
      {"/d/photo.jpg", false},
      // A name that is not text is never taken for a system or temporary name.
      {"/d/.\xFF", false},
      {"/d/x\xFF.tmp", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_ignore_file(c.path), c.ignored) << c.path;
}

TEST(IsFileLocked, WritableRegularFileIsFreeAndUntouched) {
  TempDir dir;
  const auto file = dir / "a.txt";
  write_file(file, "content");
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  EXPECT_FALSE(is_file_locked(file));

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(testing_support::read_file(file), "content");
}

TEST(IsFileLocked, WhatCannotBeOpenedForWritingIsLocked) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_TRUE(is_file_locked(dir / "missing.txt"));
  EXPECT_TRUE(is_file_locked(dir / "folder"));
  // Neither opened nor waited on: a pipe without a reader would block a plain open.
  EXPECT_TRUE(is_file_locked(dir / "pipe"));
  EXPECT_TRUE(is_file_locked("/dev/null"));

  // With a reader present a non-blocking open would succeed; it is still no file.
  const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(is_file_locked(dir / "pipe"));
  ::close(reader);
}

TEST(CheckLock, HandsOnWhatItOpenedAndWhetherThePathItselfNamedIt) {
  TempDir dir;
  write_file(dir / "a.txt", "content");
  std::filesystem::create_symlink(dir / "a.txt", dir / "link.txt");
  std::filesystem::create_directory(dir / "folder");

  FilesInUse in_use;
  const LockCheck plain = check_lock(dir / "a.txt", in_use);
  ASSERT_FALSE(plain.locked);
  ASSERT_TRUE(plain.opened.has_value());
  EXPECT_TRUE(plain.path_itself);
  EXPECT_EQ(plain.opened->st_size, 7);
  // The file facts from that look are those of a look of their own.
  EXPECT_EQ(scan_file(dir / "a.txt", *plain.opened), scan_file(dir / "a.txt"));

  // A link is followed to a free file, but the path itself is not that file.
  const LockCheck link = check_lock(dir / "link.txt", in_use);
  ASSERT_FALSE(link.locked);
  EXPECT_FALSE(link.path_itself);
  EXPECT_EQ(link.opened->st_ino, plain.opened->st_ino);
  struct stat own {};
  ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &own), 0);
  EXPECT_FALSE(scan_file(dir / "link.txt", own).has_value());

  for (const char* name : {"missing.txt", "folder"}) {
    const LockCheck locked = check_lock(dir / name, in_use);
    EXPECT_TRUE(locked.locked) << name;
    EXPECT_FALSE(locked.opened.has_value()) << name;
    EXPECT_FALSE(locked.path_itself) << name;
  }
}

// Root may write any file, so the read-only case runs as an ordinary user.
TEST(IsFileLocked, ReadOnlyFileIsLockedForAnOrdinaryUser) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir / "read-only.txt", "x");
  write_file(dir / "shared.txt", "x");
  ASSERT_EQ(::chmod((dir / "read-only.txt").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((dir / "shared.txt").c_str(), 0666), 0);

  const int status = testing_support::exit_status_as_nobody([&]() -> int {
    if (!is_file_locked(dir / "read-only.txt")) return 11;
    if (is_file_locked(dir / "shared.txt")) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0) << "11: read-only file free, 12: writable file locked, 99: cannot drop "
                          "root";
}

}  // namespace
}  // namespace rules
