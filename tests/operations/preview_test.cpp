/*
 * Tests PlanStore, which plans file operations with preview, keeps each plan under an id, and
 * carries out chosen entries with apply after testing them again. The fixture watches one folder,
 * Inbox, and has one rule that sends pdf files to its Sorted subfolder. Tests typically take a
 * preview, change files, rules or the time, then apply and compare the results with the disk and
 * the log. The fixture's store runs on a clock moved by hand, so plans age without waiting. The
 * check of read-only files runs in a child process without root, with a store of its own.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/as_nobody.h"
#include "support/clock_with_an_event.h"
#include "support/held_file.h"
#include "support/organize_fixture.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::move_rule;
using testing_support::read_file;
using testing_support::write_file;

// Keeps the order of the entries, so comparing the result also checks how the preview sorts.
std::vector<std::string> sources_of(const Preview& preview) {
  std::vector<std::string> sources;
  for (const auto& entry : preview.entries) sources.push_back(entry.source);
  return sources;
}

// The pointer leads into the given preview and is valid only as long as that one lives unchanged.
// A missing path records a failure and gives null, so code that uses the result directly relies on
// the entry being there. Of two entries with the same text, the first is returned.
const PreviewEntry* entry_for(const Preview& preview, const fs::path& path) {
  for (const auto& entry : preview.entries) {
    if (entry.source == path.string()) return &entry;
  }
  ADD_FAILURE() << "no entry for " << path;
  return nullptr;
}

class PreviewTest : public testing_support::OrganizeTest {
 protected:
  // The base class goes first, since files_ and the store are used right after it.
  void SetUp() override {
    OrganizeTest::SetUp();
    inbox_ = files_ / "Inbox";
    fs::create_directories(inbox_);
    inbox_id_ = watch(inbox_, "silent");
    add_rule(move_rule("Docs", "pdf", "Sorted", 10));
  }

  // With std::nullopt the active watched folders are listed; with a list, only those paths are
  // considered. No owner is named here, unlike in the test of owners, which calls plans_ directly.
  common::Result<Preview> preview(const std::optional<std::vector<fs::path>>& paths) {
    return plans_.preview(paths);
  }
  common::Result<std::vector<OperationResult>> apply(std::string_view id,
                                                     const std::vector<std::string>& selected) {
    return plans_.apply(id, selected);
  }

  // Ids of every entry of the preview that has no error.
  static std::vector<std::string> applicable_ids(const Preview& preview) {
    std::vector<std::string> ids;
    for (const auto& entry : preview.entries) {
      if (!entry.error) ids.push_back(entry.id);
    }
    return ids;
  }

  // The program's clock, which the tests move by hand.
  const std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  // Declared after clock_ because members are initialised in that order and this one takes the
  // clock.
  PlanStore plans_{clock_};
  fs::path inbox_;
  int64_t inbox_id_ = 0;
};

// One folder holds a file for each reason to be planned, shown with an error or left out, and two
// more folders are left out as a whole. Ten names go into the inbox and five come back.
TEST_F(PreviewTest, PlansEveryEligibleFileInPathOrder) {
  db::Rule old = move_rule("Old", "old", "", 20);
  old.action = "delete";
  add_rule(old);
  // A file that matches an "ignore" rule gets no entry at all, unlike one whose rename would
  // change nothing.
  db::Rule keep = move_rule("Keep", "keep", "", 30);
  keep.action = "ignore";
  add_rule(keep);
  db::Rule same = move_rule("Same", "same", "", 40);
  same.action = "rename";  // the default template gives the name the file has
  add_rule(same);
  add_rule(move_rule("Programs", "exe", "Programs", 50));

  // Written out of order, so the sorted result cannot come from the order of creation. In
  // invoice.pdf.exe the last extension decides the rule, while the one before it brings the
  // warning.
  for (const std::string name : {"b.pdf", "a.pdf", "c.old", "d.keep", "e.same", "invoice.pdf.exe",
                                 ".hidden.pdf", "x.xyz", "listed.pdf", "placed.pdf"}) {
    write_file(inbox_ / name, "content of " + name);
  }
  write_file(inbox_ / "Sorted" / "deeper.pdf", "not a direct entry");
  write_file(inbox_ / ".tarnuignore", "listed.pdf\n");
  // The log says that a file was moved to this very path. Since the fingerprint is that of the
  // file now there, placed.pdf counts as already filed and is left out.
  db::ActionLog placed;
  placed.source_path = (files_ / "before.pdf").string();
  placed.destination_path = (inbox_ / "placed.pdf").string();
  placed.action = "move";
  placed.file_name = "placed.pdf";
  placed.file_type = "Docs";
  placed.trigger = "manual";
  placed.fingerprint = *fingerprint(inbox_ / "placed.pdf");
  ASSERT_TRUE(db::log_action(placed).has_value());
  const fs::path paused = files_ / "Paused";
  watch(paused, "paused");
  write_file(paused / "p.pdf", "p");
  const fs::path baseline = files_ / "Baseline";
  const int64_t baseline_id = watch(baseline, "silent");
  write_file(baseline / "old.pdf", "o");
  // Called after old.pdf was written, so that file counts as one that was there before and gets no
  // entry. Written afterwards, it would be a new file.
  ASSERT_TRUE(db::set_only_new(baseline_id, true).has_value());

  const auto planned = preview(std::nullopt);

  ASSERT_TRUE(planned.has_value()) << planned.error();
  // Missing from the list are d.keep (ignored by its rule), .hidden.pdf, x.xyz (no rule),
  // listed.pdf and placed.pdf.
  const std::vector<std::string> expected = {
      (inbox_ / "a.pdf").string(),           (inbox_ / "b.pdf").string(),
      (inbox_ / "c.old").string(),           (inbox_ / "e.same").string(),
      (inbox_ / "invoice.pdf.exe").string(),
  };
  EXPECT_EQ(sources_of(*planned), expected);
  const PreviewEntry* a = entry_for(*planned, inbox_ / "a.pdf");
  ASSERT_NE(a, nullptr);
  // The size is that of "content of a.pdf": 11 bytes for "content of " and 5 for the name, 16 in
  // all.
  EXPECT_EQ(to_json(*a).dump(),
            common::Json({{"id", a->id},
                          {"source", (inbox_ / "a.pdf").string()},
                          {"destination", (inbox_ / "Sorted" / "a.pdf").string()},
                          {"rule", "Docs"},
                          {"action", "move"},
                          {"size", 16},
                          {"warning", false},
                          {"error", nullptr}})
                .dump());
  // Deleting has no destination, and that alone is no error: the entry can still be applied.
  EXPECT_EQ(entry_for(*planned, inbox_ / "c.old")->destination, std::nullopt);
  EXPECT_EQ(entry_for(*planned, inbox_ / "c.old")->error, std::nullopt);
  // The file stays in the list with a reason, so the user sees why nothing will happen to it.
  EXPECT_EQ(entry_for(*planned, inbox_ / "e.same")->error, "preview.unchanged");
  EXPECT_TRUE(entry_for(*planned, inbox_ / "invoice.pdf.exe")->warning);
  EXPECT_NE(planned->id, a->id);
  // Planning touched nothing.
  EXPECT_EQ(read_file(inbox_ / "a.pdf"), "content of a.pdf");
  EXPECT_FALSE(fs::exists(inbox_ / "Sorted" / "a.pdf"));
}

// Paths are ordered component by component: a folder's files come before those of a
// folder whose name only begins with its name, although " ", "-" and "." sort before "/".
TEST_F(PreviewTest, FilesAreOrderedComponentByComponent) {
  // Named z so that the folder has to decide: if file names came first, the a.pdf files of the
  // other folders would go ahead of it.
  write_file(inbox_ / "z.pdf", "z");
  std::vector<std::string> expected = {(inbox_ / "z.pdf").string()};
  // Already in the expected order, since a space sorts before "-" and "-" before ".". The loop can
  // therefore append to the list as it goes.
  for (const std::string folder : {"Inbox b", "Inbox-c", "Inbox.d"}) {
    watch(files_ / folder, "silent");
    write_file(files_ / folder / "a.pdf", "a");
    expected.push_back((files_ / folder / "a.pdf").string());
  }

  const auto planned = preview(std::nullopt);

  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(sources_of(*planned), expected);
}

// Each gets its own entry, which names it and can never be applied, although both
// names show as the same text.
TEST_F(PreviewTest, NamesThatAreNotUtf8AreShownAsLeftInPlace) {
  // In UTF-8 the bytes E9 and E8 each start a longer sequence, which the dot after them breaks
  // off. Each is shown as one U+FFFD, and the two names become the same text.
  write_file(inbox_ / "caf\xE9.pdf", "e-acute");
  write_file(inbox_ / "caf\xE8.pdf", "e-grave");
  write_file(inbox_ / "plain.pdf", "plain");

  const auto planned = preview(std::nullopt);

  ASSERT_TRUE(planned.has_value()) << planned.error();
  const std::string shown = (inbox_ / "caf\uFFFD.pdf").string();
  EXPECT_EQ(sources_of(*planned),
            (std::vector<std::string>{shown, shown, (inbox_ / "plain.pdf").string()}));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(planned->entries[i].error, shown + " was left in place: its path is not valid UTF-8");
    EXPECT_EQ(planned->entries[i].destination, std::nullopt);
  }
  // Ids tell the two entries apart where their texts cannot. Selecting an entry that was planned
  // with an error is allowed, but it gives no result, so only plain.pdf is reported.
  const auto applied =
      apply(planned->id, {planned->entries[0].id, planned->entries[1].id, planned->entries[2].id});
  ASSERT_TRUE(applied.has_value()) << applied.error();
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_TRUE(applied->at(0).success);
  EXPECT_EQ(read_file(inbox_ / "caf\xE9.pdf"), "e-acute");
  EXPECT_EQ(read_file(inbox_ / "caf\xE8.pdf"), "e-grave");
}

// A path given twice yields one entry, and one outside the active folders is passed over without
// an error.
TEST_F(PreviewTest, GivenPathsAreTakenOnceAndOnlyInsideActiveFolders) {
  write_file(inbox_ / "a.pdf", "a");
  write_file(files_ / "outside.pdf", "o");
  const auto planned =
      preview(std::vector<fs::path>{inbox_ / "a.pdf", files_ / "outside.pdf", inbox_ / "a.pdf"});
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(sources_of(*planned), std::vector<std::string>{(inbox_ / "a.pdf").string()});

  // A plan is kept even when nothing in it can be applied.
  const auto empty = preview(std::vector<fs::path>{files_ / "outside.pdf"});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->entries.empty());
  // An empty list and not "preview.expired", which shows that the empty plan was stored under its
  // id.
  EXPECT_EQ(apply(empty->id, {}), std::vector<OperationResult>{});
}

// Changes one thing per file between preview and apply, so each result can be traced to one cause.
// One bad entry does not stop the others.
TEST_F(PreviewTest, ApplyTestsEveryEntryAgain) {
  db::Rule notes = move_rule("Notes", "txt", "Notes", 20);
  const int64_t notes_id = add_rule(notes);
  db::Rule same = move_rule("Same", "same", "", 40);
  same.action = "rename";
  add_rule(same);
  for (const std::string name : {"edited.pdf", "ignored.pdf", "kept.pdf", "note.txt",
                                 "occupied.pdf", "same.pdf", "touched.pdf", "x.same"}) {
    write_file(inbox_ / name, "content of " + name);
  }
  const auto planned = preview(std::nullopt);
  ASSERT_TRUE(planned.has_value()) << planned.error();
  ASSERT_EQ(entry_for(*planned, inbox_ / "x.same")->error, "preview.unchanged");

  // What happens between preview and apply.
  write_file(inbox_ / "edited.pdf", "edited meanwhile");
  // Only the modification time changes, while content and size stay the same. That is enough for
  // the entry to count as changed.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (inbox_ / "touched.pdf").c_str(), times, 0), 0);
  write_file(inbox_ / ".tarnuignore", "ignored.pdf\n");
  // The edit touches only the notification text, not where the file goes. An entry is still
  // refused when its rule is no longer the one it was planned with.
  notes.id = notes_id;
  notes.notification_message = "Filed a note";
  ASSERT_TRUE(db::update_rule(notes).has_value());
  // Takes the planned target. The apply reports that the name is taken and does not fall back to
  // another one.
  write_file(inbox_ / "Sorted" / "occupied.pdf", "got there first");

  std::vector<std::string> selected;
  // Leaves out kept.pdf, which must stay untouched for not being selected. The x.same entry is
  // selected although it was planned with an error.
  for (const auto& entry : planned->entries) {
    if (entry.source != (inbox_ / "kept.pdf").string()) selected.push_back(entry.id);
  }
  // An unknown id is passed over and gives no result.
  selected.push_back("no-such-entry");
  const auto results = apply(planned->id, selected);

  ASSERT_TRUE(results.has_value()) << results.error();
  struct Expected {
    std::string name;
    std::optional<std::string> error;
  };
  // In the order of the plan. Of the eight files, kept.pdf was not selected and x.same had its
  // error from the preview, so six results remain.
  const Expected expected[] = {
      {"edited.pdf", "preview.changed"}, {"ignored.pdf", "preview.changed"},
      {"note.txt", "preview.changed"},   {"occupied.pdf", "File exists (os error 17)"},
      {"same.pdf", std::nullopt},        {"touched.pdf", "preview.changed"},
  };
  ASSERT_EQ(results->size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& [name, error] = expected[i];
    const OperationResult& result = (*results)[i];
    EXPECT_EQ(result.id, entry_for(*planned, inbox_ / name)->id) << name;
    EXPECT_EQ(result.source, (inbox_ / name).string());
    EXPECT_EQ(result.success, !error) << name;
    EXPECT_EQ(result.error, error) << name;
    // Refused files are still at their source.
    if (error) {
      EXPECT_TRUE(fs::exists(inbox_ / name)) << name;
    }
  }
  EXPECT_EQ(to_json((*results)[0]).dump(),
            common::Json({{"id", (*results)[0].id},
                          {"source", (inbox_ / "edited.pdf").string()},
                          {"success", false},
                          {"error", "preview.changed"}})
                .dump());
  EXPECT_EQ(read_file(inbox_ / "Sorted" / "same.pdf"), "content of same.pdf");
  EXPECT_EQ(read_file(inbox_ / "Sorted" / "occupied.pdf"), "got there first");
  EXPECT_EQ(read_file(inbox_ / "kept.pdf"), "content of kept.pdf");

  const auto all = logs();
  // Only the move that succeeded is recorded; the five refusals leave no trace in the log.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].trigger.text(), "approved");
  EXPECT_EQ(all[0].source_path, (inbox_ / "same.pdf").string());
  EXPECT_EQ(all[0].destination_path, (inbox_ / "Sorted" / "same.pdf").string());
  // Compared with the file at its new place, so the record can later be matched against what lies
  // there.
  EXPECT_EQ(all[0].fingerprint, *fingerprint(inbox_ / "Sorted" / "same.pdf"));
  ASSERT_TRUE(all[0].run_id.has_value());
  // The apply is a run with an id of its own, so its records cannot be looked up by the plan's id.
  EXPECT_NE(*all[0].run_id, planned->id);
}

// Names are settled within the plan: the second file gives way to the target planned for the
// first, although neither exists on disk yet.
TEST_F(PreviewTest, TwoFilesForOneTargetKeepTheirPlannedNames) {
  auto rules = db::get_rules();
  ASSERT_TRUE(rules.has_value());
  db::Rule docs = rules->front();
  docs.extensions = {"jpg", "jpeg"};
  // Makes photo.jpeg end in .jpg as well, which is what lets the two files collide.
  docs.normalize_extensions = true;
  ASSERT_TRUE(db::update_rule(docs).has_value());
  write_file(inbox_ / "photo.jpeg", "first");
  write_file(inbox_ / "photo.jpg", "second");

  const auto planned = preview(std::nullopt);

  ASSERT_TRUE(planned.has_value()) << planned.error();
  ASSERT_EQ(planned->entries.size(), 2u);
  // photo.jpeg sorts before photo.jpg, "e" before "g", so it gets the plain name.
  EXPECT_EQ(planned->entries[0].destination, (inbox_ / "Sorted" / "photo.jpg").string());
  EXPECT_EQ(planned->entries[1].destination, (inbox_ / "Sorted" / "photo (1).jpg").string());
  // Only the second file is applied. The name photo.jpg is still free, but the file goes where the
  // preview said and is not planned anew.
  const auto results = apply(planned->id, {planned->entries[1].id});
  ASSERT_TRUE(results.has_value()) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].success) << (*results)[0].error.value_or("");
  EXPECT_EQ(read_file(inbox_ / "Sorted" / "photo (1).jpg"), "second");
  EXPECT_FALSE(fs::exists(inbox_ / "Sorted" / "photo.jpg"));
  EXPECT_EQ(read_file(inbox_ / "photo.jpeg"), "first");
}

// The program's clock, not the system's, dates the folders a plan names and the
// records its apply writes.
TEST_F(PreviewTest, DatesAndRecordTimesComeFromTheProgramsClock) {
  // One hour before midnight UTC, so the two hours added later bring the next day: planned on 4
  // July 2031, applied on 5 July at 01:00.
  const common::UtcTime planned_at =
      std::chrono::sys_days{std::chrono::year{2031} / std::chrono::July / 4} + 23h;
  clock_->set_utc(planned_at);
  add_rule(move_rule("Notes", "txt", "Notes/{year}-{month}-{day}", 5));
  write_file(inbox_ / "a.txt", "a");

  const auto planned = preview(std::nullopt);

  ASSERT_TRUE(planned.has_value()) << planned.error();
  ASSERT_EQ(planned->entries.size(), 1u);
  // The date in the folder name is fixed when the plan is made.
  EXPECT_EQ(planned->entries[0].destination, (inbox_ / "Notes" / "2031-07-04" / "a.txt").string());
  // Applied the next day, the file still goes where the plan said.
  clock_->set_utc(planned_at + 2h);
  const auto applied = apply(planned->id, applicable_ids(*planned));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(read_file(inbox_ / "Notes" / "2031-07-04" / "a.txt"), "a");
  const auto records = logs();
  ASSERT_EQ(records.size(), 1u);
  // The record bears the time of the apply, not that of the plan.
  EXPECT_EQ(records[0].timestamp, planned_at + 2h);
}

TEST_F(PreviewTest, PlanServesOneApplyOnly) {
  write_file(inbox_ / "a.pdf", "a");
  const auto first = preview(std::nullopt);
  ASSERT_TRUE(first.has_value());
  // Even an apply with nothing selected uses the plan up, so the next call finds it gone and moves
  // nothing.
  EXPECT_EQ(apply(first->id, {})->size(), 0u);
  EXPECT_EQ(apply(first->id, applicable_ids(*first)), common::fail("preview.expired"));
  EXPECT_TRUE(fs::exists(inbox_ / "a.pdf"));

  const auto second = preview(std::nullopt);
  ASSERT_TRUE(second.has_value());
  plans_.discard(second->id);
  // Discarding an id that is not known does nothing.
  plans_.discard("never-made");
  EXPECT_EQ(apply(second->id, applicable_ids(*second)), common::fail("preview.expired"));
  // A plan that was used, discarded or never made gives the same error.
  EXPECT_EQ(apply("never-made", {}), common::fail("preview.expired"));
  EXPECT_TRUE(fs::exists(inbox_ / "a.pdf"));
}

TEST_F(PreviewTest, PlansExpireAfterHalfAnHour) {
  write_file(inbox_ / "a.pdf", "a");
  struct Case {
    std::chrono::nanoseconds age;
    bool expired;
  };
  // The limit itself still counts as in time: a plan aged exactly 1800 s is served, one nanosecond
  // more is too old.
  const Case cases[] = {{1799s, false}, {1800s, false}, {1800s + 1ns, true}};
  for (const auto& c : cases) {
    // Each round needs a plan of its own, since applying uses it up. Its age counts from here,
    // whatever the clock was moved in earlier rounds.
    const auto planned = preview(std::nullopt);
    ASSERT_TRUE(planned.has_value());
    clock_->advance(c.age);
    const auto results = apply(planned->id, {});
    EXPECT_EQ(!results.has_value(), c.expired) << c.age.count();
    if (c.expired) {
      EXPECT_EQ(results, common::fail("preview.expired"));
    }
  }
  EXPECT_TRUE(fs::exists(inbox_ / "a.pdf"));
}

// A plan holds its place until it is applied, discarded or dropped for its age. With the limit
// reached, a new preview is refused and no older plan is pushed out.
TEST_F(PreviewTest, AtMost32PreviewsAreOpen) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxOpenPreviews; ++i) {
    const auto planned = preview(std::nullopt);
    ASSERT_TRUE(planned.has_value()) << i << ": " << planned.error();
    ids.push_back(planned->id);
  }
  EXPECT_EQ(preview(std::nullopt), common::fail("Too many open previews. Close an older preview."));

  // Frees exactly one place: the next preview takes it and the one after that is refused again.
  plans_.discard(ids.front());
  const auto after_discard = preview(std::nullopt);
  ASSERT_TRUE(after_discard.has_value()) << after_discard.error();
  EXPECT_EQ(preview(std::nullopt), common::fail("Too many open previews. Close an older preview."));

  // Half an hour later the next preview drops every old plan.
  clock_->advance(1800s);
  // Making a preview drops plans that have reached 1800 s, whereas an apply would still have
  // served them at exactly that age. The oldest and the newest of them were made at the same clock
  // time, so they go together.
  const auto later = preview(std::nullopt);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_EQ(apply(ids.back(), {}), common::fail("preview.expired"));
  EXPECT_EQ(apply(later->id, {})->size(), 0u);
}

// A window that goes takes its plans along, and only its own.
TEST_F(PreviewTest, PlansOfAnOwnerGoWithIt) {
  write_file(inbox_ / "a.pdf", "a");
  const auto kept = plans_.preview(std::nullopt, "popup");
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // Starts at 1 because the popup's plan already holds a place: 1 + 31 reaches the limit of 32.
  for (size_t i = 1; i < kMaxOpenPreviews; ++i) {
    ASSERT_TRUE(plans_.preview(std::nullopt, "settings").has_value()) << i;
  }
  EXPECT_EQ(preview(std::nullopt), common::fail("Too many open previews. Close an older preview."));

  // Neither call frees a place: no plan here was made without an owner, and "main" has none.
  plans_.discard_owned_by("");
  plans_.discard_owned_by("main");
  EXPECT_EQ(preview(std::nullopt), common::fail("Too many open previews. Close an older preview."));

  plans_.discard_owned_by("settings");
  // Discarding the 31 plans of "settings" makes room for exactly as many new ones, while the
  // popup's plan keeps its place and can still be applied.
  for (size_t i = 1; i < kMaxOpenPreviews; ++i) {
    ASSERT_TRUE(preview(std::nullopt).has_value()) << i;
  }
  const auto applied = apply(kept->id, applicable_ids(*kept));
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_EQ(applied->size(), 1u);
}

TEST_F(PreviewTest, PreviewFailsWhenAWatchedFolderCannotBeListed) {
  const fs::path gone = files_ / "Gone";
  // The folder is put on the watch list but not created. One folder that cannot be listed fails
  // the whole preview, so the user does not get a plan that silently lacks its files.
  watch(gone, "manual");
  EXPECT_EQ(preview(std::nullopt),
            common::fail(gone.string() + ": No such file or directory (os error 2)"));
  // Nothing was stored: there is room for exactly 32 plans afterwards.
  fs::create_directories(gone);
  // Had the failed preview taken a place, the last of these would be refused.
  for (size_t i = 0; i < kMaxOpenPreviews; ++i) ASSERT_TRUE(preview(std::nullopt).has_value());
}

TEST_F(PreviewTest, WatchedFileNeedsAnActiveFolderDirectlyAbove) {
  const fs::path paused = files_ / "Paused", disabled = files_ / "Disabled";
  const fs::path suggest = files_ / "Suggest";
  watch(paused, "paused");
  watch(suggest, "suggest");
  const int64_t disabled_id = watch(disabled, "silent");
  // Set straight in the database. The folder keeps its "silent" mode, so this case tests the
  // enabled flag apart from the mode.
  exec_sql("UPDATE watched_folders SET enabled=0 WHERE id=" + std::to_string(disabled_id));
  // The "sub" folder has to exist for the path through "sub/.." to be resolved on disk.
  for (const auto& folder : {paused, disabled, suggest, inbox_ / "sub"}) {
    fs::create_directories(folder);
  }
  fs::create_symlink(inbox_, files_ / "inbox-link");
  struct Case {
    fs::path path;
    bool watched;
  };
  // None of these files exists, since only the folder above is judged. It is compared after links
  // and ".." are resolved: inbox-link and sub/.. both lead to Inbox. A folder deeper down, as in
  // sub/a.pdf, does not count, nor does a bare name without a folder.
  const Case cases[] = {
      {inbox_ / "a.pdf", true},
      {suggest / "a.pdf", true},
      {files_ / "inbox-link" / "a.pdf", true},
      {inbox_ / "sub" / ".." / "a.pdf", true},
      {inbox_ / "sub" / "a.pdf", false},
      {paused / "a.pdf", false},
      {disabled / "a.pdf", false},
      {files_ / "a.pdf", false},
      {"a.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(watched_file(c.path), c.watched) << c.path;
}

// The store is read once for a whole preview: a rule edited while it plans its files, by
// this process or by another, leaves that plan as the store stood when it began. The
// apply tests every entry again and finds the edit, and the next preview plans by it.
TEST_F(PreviewTest, ARuleEditedDuringAPreviewCountsFromItsApply) {
  const auto docs = db::get_rules();
  // The test edits the fixture's rule by its position, so it has to be the only one.
  ASSERT_TRUE(docs.has_value() && docs->size() == 1);
  write_file(inbox_ / "a.pdf", "a");
  write_file(inbox_ / "b.pdf", "b");
  for (const bool by_another_process : {false, true}) {
    SCOPED_TRACE(by_another_process ? "by another process" : "by this one");
    // Puts the original rule back, because the first round left it without a name.
    ASSERT_TRUE(db::update_rule(docs->at(0)).has_value());
    // The preview reads the time for its id, for its dates, then for the first entry's
    // id, which is made once that file's rule was read and before it is planned.
    const auto clock = std::make_shared<testing_support::ClockWithAnEvent>(
        [&] {
          // A write from outside goes past this process's own store functions, so the second round
          // shows that such an edit is noticed as well.
          if (by_another_process) {
            ASSERT_TRUE(testing_support::exec_in_another_process(data_dir_ / "tarnu.db",
                                                                 "UPDATE rules SET name=''"));
          } else {
            db::Rule nameless = docs->at(0);
            nameless.name = "";
            ASSERT_TRUE(db::update_rule(nameless).has_value());
          }
        },
        3);
    // A store of its own, since the fixture's clock has no event to fire while a preview runs.
    PlanStore plans(clock);

    const auto planned = plans.preview(std::nullopt);

    ASSERT_TRUE(planned.has_value()) << planned.error();
    ASSERT_EQ(planned->entries.size(), 2u);
    // The edit falls before either file is planned, and both still get the destination of the old
    // rule. Had the rule been read again for each file, b.pdf would show the error of the nameless
    // one.
    for (const auto& [entry, name] :
         {std::pair{&planned->entries[0], "a.pdf"}, std::pair{&planned->entries[1], "b.pdf"}}) {
      EXPECT_EQ(entry->error, std::nullopt) << name;
      EXPECT_EQ(entry->destination, (inbox_ / "Sorted" / name).string());
    }
    const auto applied = plans.apply(planned->id, {planned->entries[0].id, planned->entries[1].id});
    ASSERT_TRUE(applied.has_value()) << applied.error();
    ASSERT_EQ(applied->size(), 2u);
    // The selection was valid when planned, so each entry is reported as changed instead of being
    // left out.
    for (const auto& result : *applied) EXPECT_EQ(result.error, "preview.changed") << result.source;
    EXPECT_TRUE(fs::exists(inbox_ / "a.pdf"));
    EXPECT_TRUE(fs::exists(inbox_ / "b.pdf"));

    const auto next = plans.preview(std::nullopt);
    ASSERT_TRUE(next.has_value()) << next.error();
    ASSERT_EQ(next->entries.size(), 2u);
    // A rule that fails validation still matches its files. They are listed with the reason and do
    // not vanish from the preview.
    for (const auto& entry : next->entries) EXPECT_EQ(entry.error, "validation.name");
  }
}

TEST_F(PreviewTest, FilesStillBeingWrittenAreLockedInThePlanAndAtApply) {
  // An empty file with a ".part" file of the same name beside it is the usual sign of a running
  // download. No process holds it open here, so the pair of names alone has to mark it as locked.
  write_file(inbox_ / "placeholder.pdf", "");
  write_file(inbox_ / "placeholder.pdf.part", "half");
  write_file(inbox_ / "later.pdf", "written after the preview");
  std::optional<testing_support::HeldFile> writer;
  // The other way to be locked: a process that has this file open for writing.
  writer.emplace(inbox_ / "held.pdf", testing_support::pausing_writer("half"));

  const auto planned = preview(std::nullopt);
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(entry_for(*planned, inbox_ / "held.pdf")->error, "preview.locked");
  EXPECT_EQ(entry_for(*planned, inbox_ / "placeholder.pdf")->error, "preview.locked");
  const PreviewEntry* later = entry_for(*planned, inbox_ / "later.pdf");
  ASSERT_EQ(later->error, std::nullopt);

  // A writer that takes the file up between preview and apply.
  ASSERT_TRUE(writer->release());
  // The writer opens the file and writes nothing, so size and time are as planned. That it is open
  // for writing is enough to refuse the move.
  testing_support::HeldFile again(inbox_ / "later.pdf", testing_support::opened(O_WRONLY));
  const auto results = apply(planned->id, {later->id});
  ASSERT_TRUE(results.has_value()) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].error, "preview.locked");
  EXPECT_EQ(read_file(inbox_ / "later.pdf"), "written after the preview");
}

// Root may write any file: the user's view of a read-only file needs a child process
// that has given up root, with a store of its own.
TEST(PreviewLockCheck, FileTheUserCannotWriteIsLockedWhateverTheSetting) {
  testing_support::TempDir dir;
  // Done while still root: the child gives root up and then has to create its store and files in
  // this folder.
  ASSERT_TRUE(testing_support::give_to_ordinary_user(dir.path().c_str()));
  // The body runs in a child process, where failed gtest expectations would not reach this one. It
  // reports through its exit status instead, and the numbers are explained in the message below.
  const int status = testing_support::exit_status_as_nobody([&]() -> int {
    if (!db::init_db(dir.path())) return 10;
    if (!db::add_rule(move_rule("Docs", "pdf", "Sorted"))) return 10;
    if (!db::add_watched_folder(dir.path().string(), "silent")) return 10;
    auto settings = db::get_settings();
    if (!settings) return 10;
    // Turns off the setting for the lock check. A file that the user may not write is still
    // locked.
    settings->lock_check_enabled = false;
    if (!db::update_settings(*settings)) return 10;
    write_file(dir / "read-only.pdf", "r");
    write_file(dir / "later.pdf", "l");
    write_file(dir / "write-only.pdf", "w");
    ::chmod((dir / "read-only.pdf").c_str(), 0444);
    ::chmod((dir / "write-only.pdf").c_str(), 0200);

    PlanStore plans(common::system_clock_handle());
    const auto planned = plans.preview(std::nullopt);
    // In path order these are later.pdf, read-only.pdf and write-only.pdf, which is why the
    // indexes below can be fixed.
    if (!planned || planned->entries.size() != 3) return 11;
    const PreviewEntry& later = planned->entries[0];
    const PreviewEntry& read_only = planned->entries[1];
    if (read_only.error != "preview.locked" || read_only.destination) return 1;
    if (later.error) return 2;
    // Not locked: its content cannot be read.
    if (planned->entries[2].error != "Permission denied (os error 13)") return 5;
    ::chmod((dir / "later.pdf").c_str(), 0444);
    // later.pdf has become read-only since the preview and is refused by the new test.
    // read-only.pdf was planned with an error, so selecting it adds no result, and one is expected
    // in all.
    const auto results = plans.apply(planned->id, {later.id, read_only.id});
    if (!results || results->size() != 1 || (*results)[0].error != "preview.locked") return 3;
    return fs::exists(dir / "later.pdf") && fs::exists(dir / "read-only.pdf") ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "1: read-only file planned, 2: writable file not planned, 3: apply "
                          "did not refuse a file made read-only, 4: a locked file moved, "
                          "5: a write-only file not told unreadable, 10-11: set-up, 99: "
                          "cannot drop root";
}

// An id has the form microseconds-process-counter. The counter keeps ids of one process apart when
// two are made in the same microsecond, and the process id does so between processes.
TEST(NewRunId, MicrosecondsProcessAndCounter) {
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string first = new_run_id(common::system_clock());
  const std::string second = new_run_id(common::system_clock());
  long long micros = 0, second_micros = 0, first_count = 0, second_count = 0;
  int pid = 0, second_pid = 0;
  // All three numbers have to be read, or the comparisons below would use the zeros set above.
  ASSERT_EQ(std::sscanf(first.c_str(), "%lld-%d-%lld", &micros, &pid, &first_count), 3) << first;
  ASSERT_EQ(std::sscanf(second.c_str(), "%lld-%d-%lld", &second_micros, &second_pid, &second_count),
            3)
      << second;
  // Equal times are allowed, as both calls can fall within one microsecond.
  EXPECT_GE(second_micros, micros);
  EXPECT_GE(micros, before);
  // A wide bound of 60 seconds: it shows that the first number is in microseconds without failing
  // on a slow machine.
  EXPECT_LT(micros, before + 60'000'000);
  EXPECT_EQ(pid, ::getpid());
  EXPECT_EQ(second_pid, pid);
  // Holds only while nothing else in this process asks for an id between the two calls.
  EXPECT_EQ(second_count, first_count + 1);
  // sscanf accepts leading zeros and ignores text after the last number. Building the id again
  // from its parts rules both out.
  EXPECT_EQ(first, fmt::format("{}-{}-{}", micros, pid, first_count));
}

}  // namespace
}  // namespace operations
