/*
 * Runs the scan, preview, apply and archive import commands on real files and checks the answer,
 * where the files ended up, and often the history records. A test first puts rules and watched
 * folders into the store, then sends a command through `call`, which waits for the answer whether
 * it comes from this thread or from a pool. State that spans several calls, such as a preview
 * applied later by its id, lives in the fixture's `AppState`. The preview also takes the global
 * `OPERATION_LOCK`, which one test holds to stall it.
 */
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "support/archive_writer.h"
#include "support/command_answers.h"
#include "support/failing_store.h"
#include "support/organize_fixture.h"

namespace commands {
namespace {

using common::Json;
using testing_support::JsonAnswer;
using testing_support::move_rule;
using testing_support::write_file;

class OrganizeCommands : public testing_support::OrganizeTest {
 protected:
  // The state is made after the base fixture is set up and, in `TearDown`, destroyed before the
  // base is taken down, so it exists only while what the base provides is there.
  void SetUp() override {
    OrganizeTest::SetUp();
    state_ = std::make_unique<lib::AppState>();
  }
  void TearDown() override {
    state_.reset();
    OrganizeTest::TearDown();
  }
  // Blocks until the command has answered, which keeps the promise alive for a callback that runs
  // on a pool thread. Without a pool the command has to answer on this thread.
  JsonAnswer call(std::string_view name, const Json& args, BlockingPool* pool = nullptr) {
    std::promise<Answer> answered;
    const Services services{std::make_shared<lib::HeadlessApp>(), state_.get(), pool, ""};
    EXPECT_TRUE(
        handle_command(name, args, services, [&](Answer a) { answered.set_value(std::move(a)); }));
    return testing_support::as_json(answered.get_future().get());
  }
  // import_archive_cmd of an archive holding the entries, with a rule for pdf files.
  JsonAnswer import_archive(const std::string& name, testing_support::ArchiveKind kind,
                            const std::vector<testing_support::ArchiveEntry>& entries) {
    // Keeps whatever goes to the user's cache folder inside the test's own files.
    setenv("XDG_CACHE_HOME", (files_ / "cache").c_str(), 1);
    add_rule(move_rule("Docs", "pdf", "Docs"));
    const auto archive = files_ / name;
    testing_support::write_archive(archive, kind, entries);
    return call("import_archive_cmd", {{"path", archive.string()}});
  }

  std::unique_ptr<lib::AppState> state_;
};

TEST_F(OrganizeCommands, ScanFolderSkipsOnlyAPausedWatchedFolder) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  write_file(files_ / "a.pdf", "a");
  watch(files_.path(), "paused");
  // With or without a trailing "/", in the row (as an earlier version stored some) or in
  // the page's text, it is the paused folder.
  const std::string folder = files_.path().string();
  // Gives four combinations: the row with and without the final "/", each asked for in both
  // spellings. The update runs once, in the second round, so the row gains a single separator.
  for (const bool stored_with_separator : {false, true}) {
    if (stored_with_separator) exec_sql("UPDATE watched_folders SET path = path || '/'");
    for (const std::string& spelling : {folder, folder + "/"}) {
      EXPECT_EQ(call("scan_folder_cmd", {{"path", spelling}}), Json::array()) << spelling;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(files_ / "a.pdf"));
  EXPECT_TRUE(logs().empty());

  // A folder that is not watched is scanned.
  write_file(files_ / "other/b.pdf", "b");
  // This folder lies inside the paused one and is scanned all the same: the pause holds for the
  // watched folder itself, not for a subfolder named in the call.
  const Json organized = *call("scan_folder_cmd", {{"path", (files_ / "other").string()}});
  ASSERT_EQ(organized.size(), 1u);
  EXPECT_EQ(organized[0][0], "b.pdf");
  EXPECT_EQ(organized[0][1], "Docs");
  EXPECT_TRUE(std::filesystem::exists(files_ / "other/Docs/b.pdf"));
  EXPECT_EQ(logs().at(0).trigger.text(), "manual");
}

// A mode written by another program or a later version: the folder is left alone as a
// paused one, and its text is listed as it is.
TEST_F(OrganizeCommands, AFolderWhoseModeIsNoneOfTheWordsIsLeftAlone) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  write_file(files_ / "a.pdf", "a");
  // Differs from the known word "silent" only in its capital letter, so modes are compared
  // exactly.
  watch(files_.path(), "Silent");
  EXPECT_EQ((*call("get_folders_cmd", Json::object()))[0]["mode"], "Silent");
  // The folder is approached in three ways, by a scan, by a selected file and by a preview of
  // everything, and each must find nothing to do.
  EXPECT_EQ(call("scan_folder_cmd", {{"path", files_.path().string()}}), Json::array());
  EXPECT_EQ(call("scan_selected_files_cmd", {{"paths", {(files_ / "a.pdf").string()}}}),
            Json::array());
  BlockingPool pool(1);
  const JsonAnswer preview = call("preview_cmd", Json::object(), &pool);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ((*preview)["entries"], Json::array());
  EXPECT_TRUE(std::filesystem::exists(files_ / "a.pdf"));
  EXPECT_TRUE(logs().empty());
}

TEST_F(OrganizeCommands, ScanSelectedTakesOnlyFilesOfReviewFoldersEachInItsOwnRun) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  const auto review = files_ / "review";
  const auto silent = files_ / "silent";
  for (const auto& name : {"a.pdf", "b.pdf", "sub/c.pdf"}) write_file(review / name, "x");
  write_file(silent / "d.pdf", "x");
  watch(review, "manual");
  watch(silent, "silent");
  // Of the five paths only a.pdf and b.pdf are taken. d.pdf belongs to a silent folder, sub/c.pdf
  // lies in a subfolder and not directly in the review folder, and gone.pdf does not exist; these
  // are passed over without an error.
  const Json paths = {(review / "a.pdf").string(), (silent / "d.pdf").string(),
                      (review / "sub/c.pdf").string(), (review / "gone.pdf").string(),
                      (review / "b.pdf").string()};
  const Json results = *call("scan_selected_files_cmd", {{"paths", paths}});
  EXPECT_EQ(results.size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(silent / "d.pdf"));
  EXPECT_TRUE(std::filesystem::exists(review / "sub/c.pdf"));
  const auto records = logs();
  ASSERT_EQ(records.size(), 2u);
  // One call, yet two runs: each selected file gets a run id of its own.
  EXPECT_NE(records[0].run_id, records[1].run_id);

  // Unlike the paths passed over above, a file that no rule matches ends the whole call with an
  // error, and f.pdf, which comes after it and does match, is not moved.
  write_file(review / "e.txt", "no rule");
  write_file(review / "f.pdf", "x");
  const auto failed = call("scan_selected_files_cmd",
                           {{"paths", {(review / "e.txt").string(), (review / "f.pdf").string()}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No matching rule");
  EXPECT_TRUE(std::filesystem::exists(review / "f.pdf"));
}

TEST_F(OrganizeCommands, ScanSelectedTakesFilesOfAReviewFolderStoredWithATrailingSeparator) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  const auto review = files_ / "review";
  write_file(review / "a.pdf", "x");
  watch(review, "manual");
  exec_sql("UPDATE watched_folders SET path = path || '/'");  // as an earlier version stored it
  const Json results = *call("scan_selected_files_cmd", {{"paths", {(review / "a.pdf").string()}}});
  EXPECT_EQ(results.size(), 1u);
  // The parent of the selected file has no final "/", while the stored row has one; the move shows
  // that the two are still matched.
  EXPECT_TRUE(std::filesystem::exists(review / "Docs/a.pdf"));
}

TEST_F(OrganizeCommands, ArchiveImportSummaryKeysInOrder) {
  // Both entries are extracted but only the pdf has a rule, hence the counts 2 and 1 below. The
  // entry's folder "a" does not appear in the result, which names just report.pdf.
  const auto summary = import_archive("bundle.zip", testing_support::ArchiveKind::kZip,
                                      {{"a/report.pdf", "1"}, {"notes.txt", "2"}});
  ASSERT_TRUE(summary.has_value()) << summary.error();
  std::vector<std::string> keys;
  for (const auto& item : summary->items()) keys.push_back(item.key());
  // The order is compared as well as the names, since the answer keeps the keys as they were
  // inserted.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"extractedCount", "sortedCount", "stagingPath", "results"}));
  EXPECT_EQ((*summary)["extractedCount"], 2);
  EXPECT_EQ((*summary)["sortedCount"], 1);
  EXPECT_EQ((*summary)["results"][0][0], "report.pdf");
  EXPECT_TRUE(std::filesystem::exists(
      std::filesystem::path((*summary)["stagingPath"].get<std::string>()) / "notes.txt"));
  EXPECT_EQ(logs().at(0).trigger.text(), "archive");
}

// Such a name could be recorded only with U+FFFD in place of its bytes: the file lands
// in the staging folder under its own name and stays there.
TEST_F(OrganizeCommands, ArchiveImportLeavesANameThatIsNotUtf8InTheStagingFolder) {
  // The summary shows only that one file of two was sorted; the reason is written to stderr. The
  // capture is ended before the first assertion that could leave the test.
  testing::internal::CaptureStderr();
  // The byte E9 is an accented e in Latin-1, but followed by a dot it is not valid UTF-8.
  const auto summary = import_archive("bundle.tgz", testing_support::ArchiveKind::kTarGz,
                                      {{"old/caf\xE9.pdf", "latin-1"}, {"report.pdf", "utf-8"}});
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ((*summary)["extractedCount"], 2);
  EXPECT_EQ((*summary)["sortedCount"], 1);
  const std::filesystem::path staging = (*summary)["stagingPath"].get<std::string>();
  // On disk the name keeps its original byte; only the message below shows U+FFFD in its place.
  EXPECT_EQ(testing_support::read_file(staging / "caf\xE9.pdf"), "latin-1");
  EXPECT_NE(diagnostics.find("[manual_scan] error processing caf\uFFFD.pdf: " +
                             (staging / "caf\uFFFD.pdf").string() +
                             " was left in place: its path is not valid UTF-8\n"),
            std::string::npos)
      << diagnostics;
}

TEST_F(OrganizeCommands, PreviewRunsOffTheCallingThreadAndOthersAnswerMeanwhile) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  write_file(files_ / "a.pdf", "a");
  watch(files_.path(), "manual");
  BlockingPool pool(2);
  std::promise<Answer> previewed;
  // Taken before the preview is sent, so that the preview cannot finish early whatever the timing
  // of the threads.
  std::unique_lock held(operations::OPERATION_LOCK);  // the preview waits for it
  const Services services{std::make_shared<lib::HeadlessApp>(), state_.get(), &pool, ""};
  ASSERT_TRUE(handle_command("preview_cmd", Json::object(), services,
                             [&](Answer a) { previewed.set_value(std::move(a)); }));
  // Another command answers at once while the preview waits.
  EXPECT_TRUE(call("get_settings_cmd", Json::object()).has_value());
  auto future = previewed.get_future();
  // The timeout is the expected result: the preview is still waiting for the lock.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Has to come before `get`, which would otherwise wait for a preview that is itself waiting for
  // this thread.
  held.unlock();
  const JsonAnswer preview = testing_support::as_json(future.get());
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_EQ((*preview)["entries"].size(), 1u);

  const Json apply = {{"id", (*preview)["id"]}, {"selected", {(*preview)["entries"][0]["id"]}}};
  const JsonAnswer applied = call("apply_preview_cmd", apply, &pool);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ((*applied)[0]["success"], true);
  // Applying a preview uses it up, so the same id is refused the second time.
  EXPECT_EQ(call("apply_preview_cmd", apply, &pool).error(), "preview.expired");
  EXPECT_EQ(call("preview_cmd", {{"paths", "x"}}).error(),
            "invalid args `paths` for command `preview_cmd`: invalid type: string \"x\", expected "
            "a sequence of strings");
  // Discarding an id that was never given out is not an error.
  EXPECT_EQ(call("discard_preview_cmd", {{"id", "never"}}), Json(nullptr));
}

// Without a record no file may be touched: a scan or an application whose record cannot
// be written stops at that file, and the command answers the store's own text.
TEST_F(OrganizeCommands, RunsStopWhenTheStoreTakesNoMoreRecords) {
  using testing_support::StoreFault;
  struct Case {
    StoreFault fault;
    std::string store_text;
  };
  const Case cases[] = {
      {StoreFault::kFileRemoved, "attempt to write a readonly database"},
      // Root's writes stop at an immutable folder, where the journal cannot be made; an
      // ordinary user's at the permission bits, which SQLite reads before it writes.
      {StoreFault::kFolderReadOnly,
       ::geteuid() == 0 ? "unable to open database file" : "attempt to write a readonly database"},
      {StoreFault::kDiskFull, "database or disk is full"},
  };
  BlockingPool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing_support::fault_name(c.fault));
    testing_support::FailingStore store(c.fault);
    // Some faults cannot be arranged in every environment; such a case prints its reason and the
    // loop goes on with the others.
    if (store.unusable()) {
      std::cout << "[  SKIPPED ] " << testing_support::fault_name(c.fault) << ": "
                << *store.unusable() << "\n";
      continue;
    }
    // Each fault gets a folder of its own, so files left by one case are not seen by the next.
    const auto folder = files_ / testing_support::fault_name(c.fault);
    const std::vector<std::string> names = {"a.pdf", "b.pdf", "c.pdf"};
    // Each file holds its own name as content, which lets the last check tell that every file is
    // still in its place and unchanged.
    for (const auto& name : names) write_file(folder / name, name);
    add_rule(move_rule("Docs", "pdf", "Docs"));
    watch(folder, "manual");
    // The preview is made while the store still works; the fault begins only afterwards, so it
    // strikes the application and not the preparation.
    const JsonAnswer preview = call("preview_cmd", Json::object(), &pool);
    ASSERT_TRUE(preview.has_value()) << preview.error();
    Json selected = Json::array();
    for (const auto& entry : (*preview)["entries"]) selected.push_back(entry["id"]);
    ASSERT_TRUE(store.fail_now());

    const std::string expected = "History could not be saved: " + c.store_text;
    EXPECT_EQ(call("scan_folder_cmd", {{"path", folder.string()}}).error(), expected);
    EXPECT_EQ(call("apply_preview_cmd", {{"id", (*preview)["id"]}, {"selected", selected}}, &pool)
                  .error(),
              expected);
    for (const auto& name : names) EXPECT_EQ(testing_support::read_file(folder / name), name);
    // Not even the destination folder may be left behind by a run that could not record its move.
    EXPECT_FALSE(std::filesystem::exists(folder / "Docs"));
  }
}

}  // namespace
}  // namespace commands
