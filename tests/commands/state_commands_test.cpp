/*
 * Sends commands by name with JSON arguments through handle_command and checks the answers along
 * with their effects on the store, the files and the watcher. The fixture gathers a headless app
 * and an application state, whose watcher runs on a manual clock, into the services passed with
 * each command. Because the watcher works in the background, tests finish its initial scans or
 * wait for a file to reach the grace queue before judging the outcome. The undo tests first scan a
 * folder with a move rule, which creates the history entries they then reverse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "support/command_answers.h"
#include "support/eventually.h"
#include "support/organize_fixture.h"
#include "watcher/watcher.h"

namespace commands {
namespace {

using common::Json;
using testing_support::move_rule;
using testing_support::write_file;

class StateCommands : public testing_support::OrganizeTest {
 protected:
  void SetUp() override {
    OrganizeTest::SetUp();
    watcher::WatcherOptions options;
    // The watcher reads the same clock the tests advance, so seconds can pass without sleeping.
    options.clock = clock_;
    options.tick_interval = std::chrono::hours(1);  // the tests tick by hand
    state_ = std::make_unique<lib::AppState>(options);
    // Services holds a bare pointer to the state, so the state is made first, and services_ must
    // not be used once TearDown has reset it.
    services_ = {app_, state_.get(), nullptr, ""};
  }
  void TearDown() override {
    // The state goes before the base fixture, so it is not left working on what that tears down.
    state_.reset();
    OrganizeTest::TearDown();
  }
  // The answer is read as soon as handle_command returns, so a command that answered later would
  // come back as "no answer". The callback refers to a local variable and must not be called after
  // this method ends.
  testing_support::JsonAnswer call(std::string_view name, const Json& args = Json::object()) {
    std::optional<Answer> answer;
    EXPECT_TRUE(handle_command(name, args, services_, [&](Answer a) { answer = std::move(a); }));
    if (!answer) return tl::unexpected(std::string("no answer"));
    return testing_support::as_json(std::move(*answer));
  }

  bool queued(const std::filesystem::path& path) const {
    return std::ranges::any_of(state_->watcher->grace_queue(),
                               [&](const watcher::PendingFile& file) { return file.path == path; });
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<lib::HeadlessApp> app_ = std::make_shared<lib::HeadlessApp>();
  std::unique_ptr<lib::AppState> state_;
  Services services_;
};

// Different spellings of a folder must come down to one canonical path, or the same folder could
// be watched twice.
TEST_F(StateCommands, AddFolderStoresTheCanonicalPathOnce) {
  const auto real = files_ / "Real";
  std::filesystem::create_directories(real);
  std::filesystem::create_symlink(real, files_ / "link");
  write_file(files_ / "file.txt", "x");
  // Modes are matched with their case: "Silent" is refused where "silent" is accepted.
  EXPECT_EQ(call("add_folder_cmd", {{"path", real.string()}, {"mode", "Silent"}}).error(),
            "Invalid folder mode");
  EXPECT_EQ(
      call("add_folder_cmd", {{"path", (files_ / "nope").string()}, {"mode", "silent"}}).error(),
      "No such file or directory (os error 2)");
  EXPECT_EQ(call("add_folder_cmd", {{"path", (files_ / "file.txt").string()}, {"mode", "silent"}})
                .error(),
            "Select an existing folder");
  // The link with "/." added is stored as the path of the real folder.
  const auto id =
      call("add_folder_cmd", {{"path", (files_ / "link").string() + "/."}, {"mode", "manual"}});
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(db::get_watched_folders()->at(0).path, std::filesystem::canonical(real).string());
  // The folder itself, the link to it and a detour through ".." all resolve to the stored path.
  for (const auto& again :
       {real.string(), (files_ / "link").string(), real.string() + "/../Real"}) {
    EXPECT_EQ(call("add_folder_cmd", {{"path", again}, {"mode", "silent"}}).error(),
              "This folder is already watched")
        << again;
  }
  EXPECT_EQ(state_->watcher->watched_folders().size(), 1u);
  EXPECT_EQ(call("update_folder_mode_cmd", {{"id", *id}, {"mode", "Paused"}}).error(),
            "Invalid folder mode: Paused");
  EXPECT_EQ(call("update_folder_mode_cmd", {{"id", *id}, {"mode", "paused"}}), Json(nullptr));
  // Pausing takes the folder out of the watcher, but its id stays valid for the removal that
  // follows.
  EXPECT_TRUE(state_->watcher->watched_folders().empty());
  EXPECT_EQ(call("remove_folder_cmd", {{"id", *id}}), Json(nullptr));
  EXPECT_EQ(call("get_folders_cmd"), Json::array());
}

TEST_F(StateCommands, WaitingFilesMoveToTheGraceQueueWhenTheFolderTurnsSilent) {
  const auto review = files_ / "review";
  write_file(review / "a.pdf", "a");
  const int64_t id = watch(review, "manual");
  ASSERT_TRUE(call("refresh_watcher_cmd").has_value());
  // Without this, the answer would depend on how far the background scan had got.
  state_->watcher->finish_initial_scans();
  const Json waiting = *call("get_pending_files_cmd");
  EXPECT_EQ(waiting, Json::parse(R"([[")" + review.string() + R"(","a.pdf"]])"));
  EXPECT_EQ(call("update_folder_mode_cmd", {{"id", id}, {"mode", "silent"}}), Json(nullptr));
  // The scans are finished again after the mode change, for the same reason as before.
  state_->watcher->finish_initial_scans();
  EXPECT_EQ(call("get_pending_files_cmd"), Json::array());
  // The tick interval is an hour and nothing ticks here, so the file is still in the queue to be
  // looked at. The local name hides the fixture's queued().
  const auto queued = state_->watcher->grace_queue();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].path, review / "a.pdf");
}

// The answer's text is the JSON array of [folder, name] pairs, each as the library writes
// it, escapes included, whichever folder a file lies in; the pairs come in no set order.
TEST_F(StateCommands, WaitingFilesAreAnsweredAsPairsOfTexts) {
  const auto first = files_ / "first";
  const auto second = files_ / "second \"review\"";
  struct Case {
    std::filesystem::path folder;
    std::string name;
    bool listed;
  };
  // Two literals are split after a hex escape because such an escape takes in every hex digit that
  // follows: the "c" of "control" and the "f" of "fdp" would otherwise become part of it.
  const Case cases[] = {
      {first, "plain.pdf", true},
      {first, "say \"hi\".pdf", true},
      {first, "back\\slash.pdf", true},
      {first,
       "tab\tand\x01"
       "control.pdf",
       true},
      {first,
       "caf\xC3\xA9 \xE2\x80\xAE"
       "fdp.exe",
       true},
      // Not valid UTF-8: left where it is, so never waiting.
      {first, "bad\xFF.pdf", false},
      {second, "plain.pdf", true},
  };
  for (const auto& c : cases) write_file(c.folder / c.name, "content");
  watch(first, "manual");
  watch(second, "suggest");
  ASSERT_TRUE(call("refresh_watcher_cmd").has_value());
  state_->watcher->finish_initial_scans();

  // call() would return parsed JSON, and this test is about the exact text, so the command is
  // handled directly.
  std::optional<Answer> answer;
  ASSERT_TRUE(handle_command("get_pending_files_cmd", Json::object(), services_,
                             [&](Answer a) { answer = std::move(a); }));
  // Two layers are checked before both are dereferenced: that an answer came, and that it is not
  // an error.
  ASSERT_TRUE(answer && *answer);
  const std::string text = std::move(**answer).text();
  size_t pairs_size = 0;
  size_t listed = 0;
  for (const auto& c : cases) {
    const std::string pair = db::compact_text(Json::array({c.folder.string(), c.name}));
    EXPECT_EQ(text.find(pair) != std::string::npos, c.listed) << pair << " in " << text;
    if (!c.listed) continue;
    pairs_size += pair.size();
    ++listed;
  }
  EXPECT_TRUE(text.starts_with("[[") && text.ends_with("]]")) << text;
  // The outer brackets take 2 bytes, and the six listed pairs need five commas. With each pair
  // already found in the text, an exact size leaves no room for spaces or an extra entry.
  EXPECT_EQ(text.size(), 2 + pairs_size + (listed - 1)) << text;
}

TEST_F(StateCommands, UndoSelectedGoesNewestFirstAndReportsEachId) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  for (const char* name : {"a.pdf", "b.pdf"}) write_file(files_ / name, name);
  ASSERT_TRUE(call("scan_folder_cmd", {{"path", files_.path().string()}}).has_value());
  // The ids 1, 9, 2, 1 come back as 9, 2, 1: sorted downwards, with the repeated 1 dropped. The
  // unknown 9 gets a failed result of its own and does not stop the others.
  const auto results = *call("undo_selected_cmd", {{"ids", {1, 9, 2, 1}}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["id"], "9");
  EXPECT_EQ(results[0]["source"], "");
  EXPECT_EQ(results[0]["success"], false);
  EXPECT_EQ(results[0]["error"], "Query returned no rows");
  EXPECT_EQ(results[1]["id"], "2");
  EXPECT_EQ(results[1]["success"], true);
  EXPECT_EQ(results[2]["id"], "1");
  EXPECT_TRUE(std::filesystem::exists(files_ / "a.pdf"));
  EXPECT_TRUE(std::filesystem::exists(files_ / "b.pdf"));
  EXPECT_TRUE(state_->recently_restored->contains((files_ / "a.pdf").string()));
  // An entry already undone gives the same error as an id that never existed.
  EXPECT_EQ(call("undo_action_cmd", {{"id", 1}}).error(), "Query returned no rows");
  EXPECT_EQ(call("undo_action_cmd", {{"id", 77}}).error(), "Query returned no rows");
}

// The file undo puts back is left alone by the watcher for five seconds of the state's
// clock, and taken as any new file after that. Each step ends when a later file of the
// same folder is queued: the watcher handles a folder's events in order.
TEST_F(StateCommands, TheWatcherLeavesAnUndoneFileAloneForTheGuardsTime) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  const auto inbox = files_ / "inbox";
  const auto restored = inbox / "a.pdf";
  write_file(restored, "a");
  watch(inbox, "silent");
  // The file is moved away before the watcher is refreshed, so the watcher first meets it when
  // undo puts it back.
  ASSERT_TRUE(call("scan_folder_cmd", {{"path", inbox.string()}}).has_value());
  ASSERT_TRUE(call("refresh_watcher_cmd").has_value());
  ASSERT_EQ(call("undo_action_cmd", {{"id", 1}}), Json(true));
  ASSERT_TRUE(std::filesystem::exists(restored));

  const auto after_sentinel = [&](const std::string& name) {
    write_file(inbox / name, name);
    EXPECT_TRUE(testing_support::eventually([&] { return queued(inbox / name); })) << name;
  };
  after_sentinel("first.pdf");
  EXPECT_FALSE(queued(restored));

  // 4999 ms is the last millisecond inside the guard; the single one added below makes 5000 and
  // ends it.
  clock_->advance(std::chrono::milliseconds(4999));
  write_file(restored, "a");
  after_sentinel("second.pdf");
  EXPECT_FALSE(queued(restored));

  clock_->advance(std::chrono::milliseconds(1));
  // Advancing the clock raises no file event, so the file is written again to make the watcher
  // look at it.
  write_file(restored, "a");
  EXPECT_TRUE(testing_support::eventually([&] { return queued(restored); }));
}

TEST_F(StateCommands, UndoAllFailsWithTheJsonOfEveryResult) {
  add_rule(move_rule("Docs", "pdf", "Docs"));
  // With nothing to undo, the command succeeds with a count of 0.
  EXPECT_EQ(call("undo_all_cmd"), Json(0));
  for (const char* name : {"a.pdf", "b.pdf"}) write_file(files_ / name, name);
  ASSERT_TRUE(call("scan_folder_cmd", {{"path", files_.path().string()}}).has_value());
  write_file(files_ / "Docs/a.pdf", "edited");  // its undo is refused
  const auto all = call("undo_all_cmd");
  ASSERT_FALSE(all.has_value());
  // The error text is itself a JSON array holding the successes as well as the failures.
  const Json results = Json::parse(all.error());
  ASSERT_EQ(results.size(), 2u);
  int failed = 0;
  for (const auto& result : results) {
    if (result["success"] == false) {
      ++failed;
      EXPECT_EQ(result["error"], "history.changed");
    }
  }
  // Only the edited file is refused; the other is still undone. The loop counts failures, so the
  // test does not depend on the order of results.
  EXPECT_EQ(failed, 1);
}

TEST_F(StateCommands, ReviewRequestIsTakenOnce) {
  EXPECT_EQ(call("take_review_request_cmd"), Json(nullptr));
  EXPECT_EQ(call("show_review_cmd", {{"paths", {"/a"}}}), Json(nullptr));
  // This second request replaces the one for "/a". Its empty list must be answered as [], which is
  // distinct from the null that means no request.
  EXPECT_EQ(call("show_review_cmd", {{"paths", Json::array()}}), Json(nullptr));
  EXPECT_TRUE(app_->window(lib::Window::kSettings).visible);
  EXPECT_EQ(app_->events().back().name, "open-review");
  EXPECT_EQ(call("take_review_request_cmd"), Json::array());
  EXPECT_EQ(call("take_review_request_cmd"), Json(nullptr));
  EXPECT_EQ(call("take_add_folder_request_cmd"), Json(nullptr));
  state_->set_add_folder_request("/x");
  EXPECT_EQ(call("take_add_folder_request_cmd"), Json("/x"));
  EXPECT_EQ(call("get_pending_open_folder_cmd"), Json(nullptr));
}

TEST_F(StateCommands, StateCommandsNeedTheRegisteredState) {
  // Only the pointer is cleared; state_ still owns the object, so TearDown works as usual.
  services_.state = nullptr;
  EXPECT_EQ(call("get_pending_files_cmd").error(),
            "the application state is not available to command `get_pending_files_cmd`");
}

}  // namespace
}  // namespace commands
