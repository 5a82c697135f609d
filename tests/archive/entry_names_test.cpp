/*
 * Checks how the names inside an archive become file names in the staging folder. One function
 * only accepts or refuses an entry's path. The other also drops the folders and picks a name that
 * is still free, so its answer depends on what is on disk and on the counters carried from call to
 * call.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "support/temp_dir.h"

namespace archive {
namespace {

TEST(EnsureSafeRelativePath, RefusesWhatCouldLeaveTheStagingFolder) {
  struct Case {
    std::string path;
    std::string error;  // empty: safe
  };
  // Only a whole component of two dots is refused, so ..evil passes, yet a/../b.txt fails although
  // it would resolve inside the folder. Empty and single-dot components are skipped, and a path
  // made of nothing else has no file name.
  const Case cases[] = {
      {"report.pdf", ""},
      {"docs/a/report.pdf", ""},
      {"./a/./b.txt", ""},
      {"a//b/", ""},
      {"..evil/x..y", ""},
      {"../evil.sh", "Archive contains an unsafe path: ../evil.sh"},
      {"a/../b.txt", "Archive contains an unsafe path: a/../b.txt"},
      {"a/..", "Archive contains an unsafe path: a/.."},
      {"/etc/passwd", "Archive contains an unsafe path: /etc/passwd"},
      {"//etc/passwd", "Archive contains an unsafe path: //etc/passwd"},
      {"", "Archive entry has no file name: "},
      {".", "Archive entry has no file name: ."},
      {"././/", "Archive entry has no file name: ././/"},
  };
  for (const auto& c : cases) {
    const auto safe = ensure_safe_relative_path(c.path);
    if (c.error.empty()) {
      // The streamed error is evaluated only if the expectation fails, so error() is not called on
      // a success.
      EXPECT_TRUE(safe.has_value()) << c.path << ": " << safe.error();
    } else {
      ASSERT_FALSE(safe.has_value()) << c.path;
      EXPECT_EQ(safe.error(), c.error);
    }
  }
}

TEST(FlattenedTargetPath, DropsFoldersAndNamesClashesByStemAndExtension) {
  testing_support::TempDir staging;
  const std::string long_stem(251, 'x');  // with ".txt" a name of 255 bytes
  // Each target is taken before the next entry, as the extraction does.
  struct Case {
    std::string entry;
    std::string target;
  };
  // The order of the rows matters, since each relies on the names taken before it. The extension
  // starts at the last dot, but a leading dot belongs to the stem. A long stem is cut to make room
  // for the number: 247 + 4 for the number + 4 for .txt = 255 bytes.
  const Case cases[] = {
      {"docs/a/notes.txt", "notes.txt"},
      {"b/notes.txt", "notes (1).txt"},
      {"notes.txt", "notes (2).txt"},
      {"README", "README"},
      {"x/README", "README (1)"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"y/archive.tar.gz", "archive.tar (1).gz"},
      {"notes.", "notes."},
      {"z/notes.", "notes (1)"},
      {".profile", ".profile"},
      {"z/.profile", ".profile (1)"},
      {"dir/last/.", "last"},
      // The counters only spare the search from starting at 1 again: the names are those
      // of a search from 1, also when another entry takes a number of the sequence first.
      {"d1/same.txt", "same.txt"},
      {"d2/same.txt", "same (1).txt"},
      {"same (3).txt", "same (3).txt"},
      {"d3/same.txt", "same (2).txt"},
      {"d4/same.txt", "same (4).txt"},
      {"other/same", "same"},
      {"d5/same", "same (1)"},
      {"a/" + long_stem + ".txt", long_stem + ".txt"},
      {"b/" + long_stem + ".txt", long_stem.substr(0, 247) + " (1).txt"},
      {"c/" + long_stem + ".txt", long_stem.substr(0, 247) + " (2).txt"},
  };
  // One set of counters serves the whole sequence, so stale counts would show up as wrong numbers.
  ClashCounters counters;
  for (const auto& c : cases) {
    const auto target = flattened_target_path(staging.path(), c.entry, counters);
    ASSERT_TRUE(target.has_value()) << c.entry << ": " << target.error();
    EXPECT_EQ(*target, staging / c.target) << c.entry;
    // Creating the file is what takes the name; without it later rows would have nothing on disk
    // to clash with.
    testing_support::write_file(*target, "taken");
  }
}

TEST(FlattenedTargetPath, ADanglingLinkTakesItsName) {
  testing_support::TempDir staging;
  // The link's target does not exist, so a check that follows links would call the name free, and
  // writing there could create a file outside the folder.
  ASSERT_EQ(::symlink("/nonexistent/target", (staging / "photo.jpg").c_str()), 0);
  ClashCounters counters;
  EXPECT_EQ(flattened_target_path(staging.path(), "a/photo.jpg", counters),
            staging / "photo (1).jpg");
}

// A name that is not UTF-8 lands as it is, byte for byte; the scan leaves it in place.
TEST(FlattenedTargetPath, RefusesUnsafePathsButKeepsNamesThatAreNotUtf8) {
  testing_support::TempDir staging;
  struct Case {
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {"../evil.sh", "Archive contains an unsafe path: ../evil.sh"},
      {"/tmp/evil.sh", "Archive contains an unsafe path: /tmp/evil.sh"},
  };
  ClashCounters counters;
  for (const auto& c : cases) {
    const auto target = flattened_target_path(staging.path(), c.entry, counters);
    ASSERT_FALSE(target.has_value()) << c.entry;
    EXPECT_EQ(target.error(), c.error);
  }
  // The byte FF never occurs in UTF-8. The escape ends at the n; a following letter from a to f
  // would be read as part of it.
  EXPECT_EQ(flattened_target_path(staging.path(), "ok/bad\xFFname.txt", counters),
            staging / "bad\xFFname.txt");
}

}  // namespace
}  // namespace archive
