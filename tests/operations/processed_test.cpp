#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

class ProcessedTest : public testing_support::StoreTest {
 protected:
  // A processed-file row as organizing writes it: through the action log.
  void record_move_to(const fs::path& path, const std::string& recorded) {
    db::ActionLog log;
    log.source_path = (files_ / "elsewhere").string();
    log.destination_path = common::path_text(path);
    log.action = "move";
    log.file_name = "x";
    log.file_type = "Test rule";
    log.trigger = "manual";
    log.fingerprint = recorded;
    ASSERT_TRUE(db::log_action(log));
  }
  // A processed-file row as undo writes it.
  void record_restore_to(const fs::path& path, const std::string& recorded) {
    exec_sql("INSERT OR REPLACE INTO processed_files(path,fingerprint,restored) VALUES ('" +
             path.string() + "','" + recorded + "',1)");
  }

  testing_support::TempDir files_;
};

TEST_F(ProcessedTest, OnlyAnUnchangedRecordedFileCounts) {
  const fs::path same = files_ / "same.pdf";
  const fs::path changed = files_ / "changed.pdf";
  const fs::path unrecorded = files_ / "unrecorded.pdf";
  // Not valid UTF-8: the row is keyed by the path text.
  const fs::path odd_name = files_ / "bad\xFF.pdf";
  for (const auto& path : {same, changed, unrecorded, odd_name}) write_file(path, "content");
  const std::string content_fingerprint = *fingerprint(same);
  record_move_to(same, content_fingerprint);
  record_move_to(changed, *fingerprint(same));
  write_file(changed, "edited since");
  record_move_to(odd_name, content_fingerprint);

  struct Case {
    fs::path path;
    bool processed;
  };
  const Case cases[] = {
      {same, true},
      {changed, false},
      {unrecorded, false},
      {odd_name, true},
      // No row: the file is never read, so a missing one is simply not processed.
      {files_ / "missing.pdf", false},
  };
  for (const auto& c : cases) {
    for (bool include_restored : {true, false}) {
      const auto answer = processed(c.path, include_restored);
      ASSERT_TRUE(answer) << c.path << ": " << answer.error();
      EXPECT_EQ(*answer, c.processed) << c.path << " include_restored=" << include_restored;
    }
  }
}

TEST_F(ProcessedTest, RestoredRowsCountOnlyWhenAskedFor) {
  const fs::path restored = files_ / "restored.pdf";
  write_file(restored, "back again");
  record_restore_to(restored, *fingerprint(restored));
  EXPECT_EQ(processed(restored, true), true);
  EXPECT_EQ(processed(restored, false), false);
}

TEST_F(ProcessedTest, RecordedFileThatIsGoneIsAnError) {
  const fs::path gone = files_ / "gone.pdf";
  record_move_to(gone, std::string(64, 'a'));
  const auto answer = processed(gone, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace operations
