/*
 * Checks how a file seen earlier is recognised again. The first test gives is_recorded_file
 * made-up identities, so each rule is tried without depending on the file system. The second takes
 * identities from real files through look_at, which yields either the details of the entry or an
 * error text.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace common {
namespace {

TEST(FileIdentity, TheRecordedFileIsTheSameInodeBornOrChangedAtTheSameMoment) {
  // In order: device, inode, birth time, change time. Device and inode must both match; then an
  // equal birth time is enough, as 1'000 is although the change time moved to 9'000. Without a
  // birth time the change time must be equal, so 2'001 fails.
  const FileIdentity recorded{7, 42, 1'000, 2'000};
  struct Case {
    std::string label;
    FileIdentity now;
    bool same;
  };
  const Case cases[] = {
      {"the same file, changed since", {7, 42, 1'000, 9'000}, true},
      {"a new file that got the freed number", {7, 42, 5'000, 5'000}, false},
      {"another inode", {7, 43, 1'000, 2'000}, false},
      {"another device", {8, 42, 1'000, 2'000}, false},
      {"no birth time, not changed since", {7, 42, std::nullopt, 2'000}, true},
      {"no birth time, changed since", {7, 42, std::nullopt, 2'001}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_recorded_file(c.now, recorded), c.same);
  }
}

TEST(FileIdentity, ALookTellsALinkFromItsFileAndANewFileFromTheOldOne) {
  testing_support::TempDir dir;
  const auto file = dir / "report.pdf";
  testing_support::write_file(file, "twelve bytes");
  std::filesystem::create_symlink(file, dir / "link");

  const auto first = look_at(file);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->regular);
  EXPECT_EQ(first->size, 12u);
  const auto link = look_at(dir / "link");
  ASSERT_TRUE(link.has_value());
  // The look is at the link itself, not at the report it leads to.
  EXPECT_FALSE(link->regular);
  EXPECT_NE(link->identity.inode, first->identity.inode);

  // Same name, content and size as before, and the file system may even hand out the freed inode
  // number again, so the times may be all that differs.
  std::filesystem::remove(file);
  testing_support::write_file(file, "twelve bytes");
  const auto second = look_at(file);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(is_recorded_file(second->identity, first->identity));
  EXPECT_TRUE(is_recorded_file(look_at(file)->identity, second->identity));

  EXPECT_EQ(look_at(dir / "missing"), fail("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace common
