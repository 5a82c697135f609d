/*
 * Drives a worker by hand: a test stores rules, puts files into a shared queue, ticks, and
 * compares the recorded events and notifications with what is left on disk. Rules and folder modes
 * have to be stored before the tick that should use them. Deadlines are read from a manual clock,
 * so waiting is simulated by advancing it, and the hour-long interval keeps the worker's thread
 * from ticking in between. One test swaps in a short interval to see that thread act alone, and
 * the last calls the message rendering directly.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/held_file.h"
#include "support/temp_dir.h"
#include "watcher/watcher.h"
#include "watcher/watcher_fixture.h"

namespace watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::write_file;

// A worker over a queue that the test fills by hand.
class WorkerTest : public testing_support::WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    in_ = add_folder("in", "silent");
    worker_ = std::make_unique<Worker>(app_, queue_, clock_, std::chrono::hours(1));
  }
  void TearDown() override {
    // The worker goes first: the base class then takes down the watcher and the store, which a
    // late tick would still need.
    worker_.reset();
    WatcherTest::TearDown();
  }
  // The deadline is the clock's present moment, so the next tick takes the file without any
  // advance. An empty folder argument means the watched folder "in".
  fs::path due_file(const std::string& name, const fs::path& folder = {}) {
    const fs::path path = (folder.empty() ? in_ : folder) / name;
    write_file(path, "content of " + name);
    queue_->queue(path, clock_->monotonic_now());
    return path;
  }
  // Event payloads as compact texts, so that the order of the keys counts.
  std::vector<std::string> payloads(const std::string& name) const {
    std::vector<std::string> texts;
    for (const auto& event : events_named(name)) texts.push_back(event.payload.dump());
    return texts;
  }

  fs::path in_;
  // Held by the test and the worker together, and separate from the queue of the base fixture's
  // watcher, so that what a test puts here is taken by this worker alone.
  std::shared_ptr<GraceQueue> queue_ = std::make_shared<GraceQueue>();
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerTest, OneNotificationForAllTheFilesOfATick) {
  add_rule("Docs", {"pdf"});
  const fs::path a = due_file("a.pdf");
  const fs::path other = add_folder("other", "silent");
  const fs::path b = due_file("b.pdf", other);
  worker_->tick();

  // The message is null because the rule was stored without one.
  const auto success = [](const fs::path& folder, const std::string& name) {
    return Json{{"action", "move"},
                {"destination", (folder / "Sorted" / name).string()},
                {"destination_folder", (folder / "Sorted").string()},
                {"file", name},
                {"message", nullptr},
                {"rule", "Docs"},
                {"success", true}}
        .dump();
  };
  EXPECT_EQ(payloads("file-organized"),
            (std::vector<std::string>{success(in_, "a.pdf"), success(other, "b.pdf")}));
  // The click target is the folder of the last file organized: a.pdf went to "in/Sorted" and b.pdf
  // to "other/Sorted", so the latter is opened.
  EXPECT_EQ(app_->notifications(),
            (std::vector<lib::Notification>{{"Tarnu – click to open folder",
                                             "Organized 2 file(s)",
                                             {{"destFolder", (other / "Sorted").string()}}}}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));

  // The count in the stored language.
  auto settings = db::get_settings();
  settings->language = "de";
  ASSERT_TRUE(db::update_settings(*settings).has_value());
  // Two files are needed here, since a single one would be announced by its name and rule instead
  // of a count.
  due_file("c.pdf");
  due_file("d.pdf");
  worker_->tick();
  EXPECT_EQ(app_->notifications().back().body, "2 Datei(en) organisiert");
}

TEST_F(WorkerTest, AFailedFileIsReportedWithItsPathAndLeftInPlace) {
  add_rule("Docs", {"pdf"});
  due_file("a.pdf");
  const fs::path unknown = due_file("notes.xyz");
  worker_->tick();

  // Index 1, as a.pdf was queued first and reported first. A failure carries the full path, while
  // a success carries the bare name.
  EXPECT_EQ(
      payloads("file-organized")[1],
      (Json{{"error", "No matching rule"}, {"file", unknown.string()}, {"success", false}}).dump());
  EXPECT_TRUE(fs::exists(unknown));
  // The failure adds no notification and is not counted: of two files one succeeded, so the text
  // is the one for a single file.
  EXPECT_EQ(app_->notifications().size(), 1u);
  EXPECT_EQ(app_->notifications()[0].body, "a.pdf → Docs");
}

TEST_F(WorkerTest, ABatchStopsAtAFileWhoseRecordCannotBeWritten) {
  add_rule("Docs", {"pdf"});
  const fs::path a = due_file("a.pdf");
  const fs::path b = due_file("b.pdf");
  // The open connection can still read the rules after the file is unlinked, but SQLite refuses to
  // write to a database file that is no longer at its path, hence the "readonly" error below.
  ASSERT_TRUE(fs::remove(data_dir_ / "tarnu.db"));
  worker_->tick();

  // Two files were due but only one event is sent: the batch ends at a.pdf, and b.pdf is not
  // tried.
  EXPECT_EQ(payloads("file-organized"),
            std::vector<std::string>{(Json{{"error",
                                            "History could not be saved: attempt to write a "
                                            "readonly database"},
                                           {"file", a.string()},
                                           {"success", false}})
                                         .dump()});
  // A file whose history cannot be saved must not end up moved, or there would be no record to
  // undo it from.
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(app_->notifications().empty());
}

TEST_F(WorkerTest, TheRulesMessageIsTheSingleFilesNotification) {
  // A deleted file has no destination path, so its message names the Recycle Bin while the event's
  // destination is empty and its folder is the source folder. A message of blanks counts as none:
  // the event holds null and the body falls back to "file → rule".
  const struct {
    std::string file;
    std::string action;
    std::optional<std::string> message;
    Json event_message;
    std::string body;
    std::string destination;  // relative to the folder; empty: none
  } cases[] = {
      {"a.pdf", "move", "Moved {file} to {destination}",
       "Moved a.pdf to " + (in_ / "Sorted/a.pdf").string(),
       "Moved a.pdf to " + (in_ / "Sorted/a.pdf").string(), "Sorted/a.pdf"},
      {"b.log", "delete", "Moved {file} to {destination}", "Moved b.log to Recycle Bin",
       "Moved b.log to Recycle Bin", ""},
      {"c.txt", "move", " \t ", nullptr, "c.txt → Rule for c.txt", "Sorted/c.txt"},
  };
  for (const auto& c : cases) {
    // Each name is one letter and a dot before the extension, so "a.pdf" gives "pdf". Every case
    // thus matches its own rule and not one left by an earlier case.
    const std::string extension = c.file.substr(2);
    add_rule("Rule for " + c.file, {extension}, c.action, c.message);
    due_file(c.file);
    worker_->tick();
    const auto event = events_named("file-organized").back().payload;
    EXPECT_EQ(event["message"], c.event_message) << c.file;
    EXPECT_EQ(event["destination"], c.destination.empty() ? "" : (in_ / c.destination).string());
    EXPECT_EQ(event["destination_folder"],
              c.destination.empty() ? in_.string() : (in_ / "Sorted").string());
    EXPECT_EQ(app_->notifications().back().body, c.body) << c.file;
    EXPECT_FALSE(fs::exists(in_ / c.file));
  }
}

TEST_F(WorkerTest, FilesNoLongerForAutomaticOrganizingAreDroppedWithoutAWord) {
  add_rule("Docs", {"pdf"});
  add_rule("Leave", {"keep"}, "ignore");
  const fs::path review = add_folder("review", "manual");
  const fs::path paused = add_folder("paused", "paused");
  worker_->tick();  // nothing due
  EXPECT_TRUE(app_->records().empty());

  // One file for each reason to stay: a manual folder, a paused folder, a folder without a stored
  // record, and a rule whose action is "ignore".
  const std::vector<fs::path> left = {due_file("x.pdf", review), due_file("x.pdf", paused),
                                      due_file("x.pdf", folders_ / "unwatched"),
                                      due_file("left.keep")};
  fs::remove(due_file("deleted.pdf"));
  // The directory's name would match the "pdf" rule, so only its being a directory keeps it from
  // being organized.
  fs::create_directory(in_ / "folder.pdf");
  queue_->queue(in_ / "folder.pdf", clock_->monotonic_now());
  worker_->tick();

  // Unlike a file without a matching rule, which is reported as failed, these cause no event at
  // all.
  EXPECT_TRUE(app_->records().empty());
  for (const auto& path : left) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(queue_->entries().empty()) << "taken out whatever became of them";
}

TEST_F(WorkerTest, AMarkupReadingServerShowsFileNamesAsTheyAre) {
  add_rule("Docs", {"pdf"});
  for (const bool markup : {false, true}) {
    app_->set_notifications_use_markup(markup);
    due_file("Tom & <Jerry>.pdf");
    worker_->tick();
    EXPECT_EQ(app_->notifications().back().body,
              markup ? "Tom &amp; &lt;Jerry&gt;.pdf → Docs" : "Tom & <Jerry>.pdf → Docs");
    // Escaping belongs to the notification text alone; the event keeps the raw name in both
    // rounds.
    EXPECT_EQ(events_named("file-organized").back().payload["file"], "Tom & <Jerry>.pdf");
  }
}

TEST_F(WorkerTest, TheNotificationShowsWhatANameHolds) {
  // The name reads as "invoiceexe.png" where a control reverses what follows it.
  const std::string name = "invoice\u202Egnp.exe";
  // The control is spelled out between angle brackets, and the whole name is wrapped in a
  // first-strong isolate (U+2068) and its end (U+2069), so that its direction cannot affect the
  // text around it.
  const std::string shown = "\u2068invoice\u27E8U+202E\u27E9gnp.exe\u2069";
  add_rule("Programs\u202E", {"exe"});
  due_file(name);
  worker_->tick();
  EXPECT_EQ(app_->notifications().back().body,
            shown + " \u2192 \u2068Programs\u27E8U+202E\u27E9\u2069");
  EXPECT_EQ(events_named("file-organized").back().payload["file"], name) << "sent as it is";

  add_rule("Sent", {"bin"}, "move", "{file} went to {destination} by {rule}");
  due_file("a\u202Eb.bin");
  worker_->tick();
  // Each value is treated by itself: file and destination hold the control and are isolated, while
  // the plain rule name "Sent" stays bare.
  EXPECT_EQ(app_->notifications().back().body,
            "\u2068a\u27E8U+202E\u27E9b.bin\u2069 went to \u2068" +
                (in_ / "Sorted/a\u27E8U+202E\u27E9b.bin").string() + "\u2069 by Sent");
  EXPECT_EQ(events_named("file-organized").back().payload["message"],
            "a\u202Eb.bin went to " + (in_ / "Sorted/a\u202Eb.bin").string() + " by Sent");
}

TEST_F(WorkerTest, AFileInUseWaitsAndIsQuietAWholeGracePeriodOnceItsWriterIsDone) {
  add_rule("Docs", {"pdf"});
  set_grace(60);
  const fs::path path = in_ / "held.pdf";
  testing_support::HeldFile writer(path, testing_support::pausing_writer("all of it"));
  queue_->queue(path, clock_->monotonic_now());

  // Looked at again every ten seconds while it is held.
  worker_->tick();
  // The flag marks an entry waiting for its writer. Counted from the start, the looks fall at 0,
  // 10 and 20 seconds; the last finds the file free and sets the deadline to 20 + 60 = 80, when it
  // is moved.
  EXPECT_EQ(queue_->entries(),
            (std::vector<PendingFile>{{path, clock_->monotonic_now() + 10s, true}}));
  clock_->advance(10s);
  worker_->tick();
  EXPECT_EQ(queue_->entries(),
            (std::vector<PendingFile>{{path, clock_->monotonic_now() + 10s, true}}));

  // Its writer closes it without another write, so no event tells of it: its next look
  // starts its quiet period.
  ASSERT_TRUE(writer.release());
  clock_->advance(10s);
  worker_->tick();
  EXPECT_EQ(queue_->entries(), (std::vector<PendingFile>{{path, clock_->monotonic_now() + 60s}}));
  EXPECT_TRUE(fs::exists(path));
  clock_->advance(60s);
  worker_->tick();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_file(in_ / "Sorted" / "held.pdf"), "all of it");
  // The looks that found the file in use reported nothing; only the final move did.
  EXPECT_EQ(payloads("file-organized").size(), 1u);
}

TEST_F(WorkerTest, TheThreadTicksByItself) {
  add_rule("Docs", {"pdf"});
  // The interval passes in real time although the manual clock stands still, so the file must
  // already be due by that clock.
  worker_ = std::make_unique<Worker>(app_, queue_, clock_, 10ms);
  const fs::path file = due_file("a.pdf");
  // The notification follows the move, so once it is there the file's absence can be checked
  // without another wait.
  EXPECT_TRUE(eventually([&] { return !app_->notifications().empty(); }));
  EXPECT_FALSE(fs::exists(file));
}

TEST(RenderNotificationMessage, ReplacesEachPlaceholderInTurn) {
  // Replacement runs over the whole text for file, then rule, then destination. A file named
  // "{rule}.pdf" therefore becomes "Docs.pdf", while a destination of "{file}" stays, its turn
  // being over. A value is not searched again for its own placeholder, so "{file}{file}" does not
  // grow. Names are case-sensitive, and an unclosed brace is plain text.
  const struct {
    const char* message;
    const char* file;
    const char* rule;
    const char* destination;
    const char* expected;
  } cases[] = {
      {"{file} by {rule} to {destination}", "a.pdf", "Docs", "/d/a.pdf",
       "a.pdf by Docs to /d/a.pdf"},
      {"{file}, {file}", "a", "r", "d", "a, a"},
      {"{file}", "{rule}.pdf", "Docs", "d", "Docs.pdf"},
      {"{rule}", "a", "{destination}", "/d", "/d"},
      {"{destination}", "a", "r", "{file}", "{file}"},
      {"{file}", "{file}{file}", "r", "d", "{file}{file}"},
      {"{File} {rule", "a", "r", "d", "{File} {rule"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_notification_message(c.message, c.file, c.rule, c.destination), c.expected)
        << c.message;
  }
}

}  // namespace
}  // namespace watcher
