// What a power cut leaves of a move, its folders and its record: the files on file
// systems that throw away every unflushed change at a cut (support/power_cut_fs.h).
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "operations/operations.h"
#include "support/organize_fixture.h"
#include "support/power_cut_fs.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::FlushModel;
using testing_support::PowerCutFs;
using testing_support::read_file;
using testing_support::write_file;

// The store stays on the test's own disk, which no cut touches, unless a test says
// otherwise.
class PowerCutTest : public testing_support::StoreTest {
 protected:
  // A file system of the model, or a skip with the reason when there can be none.
  const PowerCutFs& mounted(std::optional<PowerCutFs>& fs, FlushModel model) {
    fs.emplace(scratch_.path(), model);
    return *fs;
  }

  testing_support::TempDir scratch_;
};

#define SKIP_UNLESS_MOUNTED(fs) \
  if ((fs).unusable()) GTEST_SKIP() << "no power cuts: " << *(fs).unusable()

// Across devices into a folder the mover makes: the copy, its folder and every level of
// it made survive, once the source is gone.
TEST_F(PowerCutTest, AFolderTheMoverMakesAcrossDevicesSurvivesACut) {
  std::optional<PowerCutFs> home_fs, stick_fs;
  const auto& home = mounted(home_fs, FlushModel::kOrdered);
  SKIP_UNLESS_MOUNTED(home);
  const auto& stick = mounted(stick_fs, FlushModel::kStrict);
  SKIP_UNLESS_MOUNTED(stick);
  const fs::path source = home.path() / "a.pdf";
  write_file(source, "the only copy");
  home.sync();
  stick.sync();

  const fs::path target = stick.path() / "Documents" / "2026" / "a.pdf";
  ASSERT_TRUE(move_without_overwrite(source, target).has_value());
  // The source's removal reaches the home's disk (its next journal commit), then the
  // stick loses its power.
  home.sync();
  stick.cut();

  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_file(target), "the only copy");
}

// A move on one file system and its undo, their marks gone: the file is where its
// record says, whichever folder the disk kept.
TEST_F(PowerCutTest, AMoveOrUndoWhoseMarkWentSurvivesACut) {
  for (const bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "undo" : "move");
    std::optional<PowerCutFs> disk_fs;
    const auto& disk = mounted(disk_fs, FlushModel::kStrict);
    SKIP_UNLESS_MOUNTED(disk);
    const fs::path source = disk.path() / "in" / "a.pdf";
    const fs::path target = disk.path() / "out" / "a.pdf";
    const fs::path& before = undo ? target : source;
    const fs::path& after = undo ? source : target;
    write_file(before, "the only copy");
    fs::create_directories(after.parent_path());
    disk.sync();

    const db::ActionLog record =
        testing_support::sample_log(source.string(), target.string(), *fingerprint(before));
    if (undo) {
      const auto id = db::log_action(record);
      ASSERT_TRUE(id.has_value());
      ASSERT_EQ(undo_one(*id), true);
    } else {
      const db::Rule rule = testing_support::move_rule("Docs", "pdf", "out");
      ASSERT_TRUE(execute_recorded(source, rule, target, record, *common::look_at(source)));
    }
    ASSERT_TRUE(db::forget_ended_actions().has_value());
    ASSERT_TRUE(db::get_actions_in_flight()->empty());
    disk.cut();

    EXPECT_FALSE(fs::exists(before));
    EXPECT_EQ(read_file(after), "the only copy");
  }
}

// Two moves on one file system, the second into a folder it makes in the folder the
// first unlinked from (a destination inside the watched folder): the flush that makes the
// new folder last also makes the first file's unlink last, so the folder that file went
// into must be flushed first. Cut before the marks' own write could flush it.
TEST_F(PowerCutTest, AFolderMadeWhereAnEarlierMoveUnlinkedLosesNoFileAtACut) {
  std::optional<PowerCutFs> disk_fs;
  const auto& disk = mounted(disk_fs, FlushModel::kStrict);
  SKIP_UNLESS_MOUNTED(disk);
  const fs::path watched = disk.path() / "Downloads";
  const std::pair<fs::path, fs::path> moves[] = {
      {watched / "a.pdf", watched / "Documents" / "a.pdf"},
      {watched / "b.jpg", watched / "Images" / "b.jpg"},
  };
  for (const auto& [source, target] : moves) write_file(source, source.filename().string());
  fs::create_directories(watched / "Documents");
  disk.sync();

  const db::Rule rule = testing_support::move_rule("Files", "pdf", "out");
  for (const auto& [source, target] : moves) {
    const db::ActionLog record =
        testing_support::sample_log(source.string(), target.string(), *fingerprint(source));
    ASSERT_TRUE(execute_recorded(source, rule, target, record, *common::look_at(source)));
  }
  disk.cut();

  for (const auto& [source, target] : moves) {
    SCOPED_TRACE(source.filename().string());
    const bool at_source = fs::exists(source);
    const bool at_target = fs::exists(target);
    EXPECT_NE(at_source, at_target);
    EXPECT_EQ(read_file(at_source ? source : target), source.filename().string());
  }
}

// The store's own file on a disk that is cut right after a commit answered: the commit
// is still there, and the file is sound.
TEST(PowerCutStore, ACommittedRecordSurvivesACut) {
  for (const FlushModel model : {FlushModel::kStrict, FlushModel::kOrdered}) {
    testing_support::TempDir scratch;
    const PowerCutFs disk(scratch.path(), model);
    SKIP_UNLESS_MOUNTED(disk);
    db::reset_for_tests();
    ASSERT_TRUE(db::init_db(disk.path()).has_value());
    disk.sync();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(db::log_action(testing_support::sample_log(fmt::format("/in/{}.pdf", i),
                                                             fmt::format("/out/{}.pdf", i))));
    }
    db::reset_for_tests();
    disk.cut();

    ASSERT_TRUE(db::init_db(disk.path()).has_value());
    EXPECT_EQ(db::get_recent_logs(-1)->size(), 3u)
        << (model == FlushModel::kStrict ? "strict" : "ordered");
    db::reset_for_tests();
  }
}

}  // namespace
}  // namespace operations
