/*
 * Runs scan_folder_in_run over real folders and checks what was moved, returned, logged and
 * printed. The first tests fix which files are organized, under which rule and trigger, and what
 * is said about those left alone. The later ones change a link, a rule, a watched folder or a
 * setting in the middle of a scan, through a clock that fires an event when the first record's
 * time is read. The expected counts then show that the first file followed the old state and the
 * next ones the new.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "operations/operations.h"
#include "rules/rules.h"
#include "support/as_nobody.h"
#include "support/clock_with_an_event.h"
#include "support/organize_fixture.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using testing_support::read_file;
using testing_support::write_file;

// The length is given because the text holds NUL bytes, at the first of which it would otherwise
// end: 8 bytes of signature, 4 of chunk length and 4 of chunk type make 16.
const std::string kPngHead = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

class FolderScanTest : public testing_support::OrganizeTest {
 protected:
  // The base set-up has to come first, as the rules are written to the store it prepares.
  void SetUp() override {
    OrganizeTest::SetUp();
    ASSERT_TRUE(db::insert_default_rules().has_value());
  }
};

TEST_F(FolderScanTest, DownloadsFolderIsSortedByTheBuiltInRules) {
  const fs::path downloads = files_ / "Downloads";
  // Name in the folder -> folder it belongs in under the built-in rules.
  const std::map<std::string, std::string> sorted = {
      {"holiday.jpg", "Images"},  {"README", "Images"},          {"Scan.PDF", "Documents"},
      {"notes.txt", "Documents"}, {"backup.tar.gz", "Archives"}, {"setup.exe", "Installers"},
      {"song.mp3", "Music"},      {"clip.mp4", "Videos"},        {"table.csv", "Others"},
  };
  std::map<std::string, std::string> fingerprints;
  for (const auto& [name, folder] : sorted) {
    // README has no extension, so only its PNG content can bring it to Images.
    write_file(downloads / name, name == "README" ? kPngHead : "content of " + name);
    // Fingerprints are taken before the scan, when the files are still at these paths, and
    // compared with the log afterwards.
    fingerprints[name] = *operations::fingerprint(downloads / name);
  }
  // Files no run may touch, each for its own reason.
  const std::vector<std::string> untouched = {".hidden",           "movie.mkv.part", "secret.pdf",
                                              "invoice.pdf.exe",   ".tarnuignore",   "link.jpg",
                                              "Projects/inner.pdf"};
  write_file(downloads / ".hidden", "h");
  write_file(downloads / "movie.mkv.part", "half a film");
  write_file(downloads / "secret.pdf", "s");
  // Names secret.pdf, which the Documents rule would otherwise take as it takes Scan.PDF.
  write_file(downloads / ".tarnuignore", "secret.pdf\n");
  // setup.exe goes to Installers, so it is the pdf before the exe that holds this one back.
  write_file(downloads / "invoice.pdf.exe", "MZ");
  write_file(downloads / "Projects" / "inner.pdf", "i");
  write_file(files_ / "elsewhere.jpg", "e");
  // By its name the link would belong in Images. Its target lies outside Downloads, so the scan
  // does not meet the file itself.
  fs::create_symlink(files_ / "elsewhere.jpg", downloads / "link.jpg");
  // Paused does not stop a manual scan; refusing it is the caller's business.
  watch(downloads, "paused");

  // The capture is read back before the first ASSERT, since a return in between would leave it
  // open, and only one can be open at a time.
  testing::internal::CaptureStderr();
  const auto scanned = scan_folder_in_run(downloads, "run-42", "manual", common::system_clock());
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(scanned.has_value()) << scanned.error().text;
  std::vector<ScanResult> expected;
  for (const auto& [name, folder] : sorted) {
    // The built-in rules sort into folders inside the scanned one, and here the folder's name is
    // also the rule's name and the logged file type.
    const fs::path target = downloads / folder / name;
    EXPECT_EQ(read_file(target), name == "README" ? kPngHead : "content of " + name) << name;
    EXPECT_FALSE(fs::exists(downloads / name)) << name;
    expected.push_back({name, folder, target.string()});
  }
  // A directory listing has no fixed order, so neither have the results.
  EXPECT_THAT(*scanned, UnorderedElementsAreArray(expected));
  for (const auto& name : untouched) {
    // symlink_status looks at the link itself; a plain exists would answer for its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(downloads / name))) << name;
  }

  const auto all = logs();
  // Exactly one record for each moved file, so none of the untouched ones was logged.
  ASSERT_EQ(all.size(), sorted.size());
  for (const auto& log : all) {
    EXPECT_EQ(log.trigger.text(), "manual");
    EXPECT_EQ(log.run_id, "run-42");
    EXPECT_EQ(log.fingerprint, fingerprints[log.file_name]) << log.file_name;
    EXPECT_EQ(log.file_type, sorted.at(log.file_name));
  }

  for (const std::string& line : std::vector<std::string>{
           "[manual_scan] ignoring system/hidden/temp file: .hidden\n",
           "[manual_scan] ignoring system/hidden/temp file: movie.mkv.part\n",
           "[manual_scan] ignoring due to .tarnuignore: secret.pdf\n",
           "[manual_scan] no matching rule or skipped: invoice.pdf.exe\n",
           "[manual_scan] error processing link.jpg: Cannot read file metadata\n",
           "[manual_scan] organized: song.mp3 -> " + (downloads / "Music" / "song.mp3").string() +
               " (Music)\n",
       }) {
    EXPECT_THAT(diagnostics, HasSubstr(line));
  }
  // Subfolders are not entered, so the file inside Projects is not even mentioned.
  EXPECT_THAT(diagnostics, ::testing::Not(HasSubstr("inner.pdf")));
}

TEST_F(FolderScanTest, FilesPlannedToOneNameGetAClashName) {
  auto rules = db::get_rules();
  ASSERT_TRUE(rules.has_value());
  for (auto& rule : *rules) {
    if (rule.name != "Images") continue;
    // With this on, photo.jpeg is to be stored as photo.jpg, and both files aim at
    // Images/photo.jpg.
    rule.normalize_extensions = true;
    ASSERT_TRUE(db::update_rule(rule).has_value());
  }
  write_file(files_ / "photo.jpeg", "first");
  write_file(files_ / "photo.jpg", "second");

  const auto scanned = scan_folder_in_run(files_.path(), "run-1", "manual", common::system_clock());

  ASSERT_TRUE(scanned.has_value()) << scanned.error().text;
  EXPECT_EQ(scanned->size(), 2u);
  // Which file gets the plain name depends on the listing order, so the two contents are compared
  // as a set: neither may be lost or overwritten.
  const std::set<std::string> contents = {read_file(files_ / "Images" / "photo.jpg"),
                                          read_file(files_ / "Images" / "photo (1).jpg")};
  EXPECT_EQ(contents, (std::set<std::string>{"first", "second"}));
}

// Its record could hold the name only with U+FFFD in place of its bytes, and undo could
// never give the file its own name back: such a file is left where it is, and said so.
TEST_F(FolderScanTest, NamesThatAreNotUtf8AreLeftInPlaceWithOneLineEach) {
  const fs::path inbox = files_ / "Inbox";
  // The single bytes E9 and E8 are letters in Latin-1 but no valid UTF-8. The names differ on
  // disk, yet both print as the same text with U+FFFD.
  const std::vector<std::string> latin1 = {"caf\xE9.pdf", "caf\xE8.pdf"};
  for (const auto& name : latin1) write_file(inbox / name, name);
  write_file(inbox / "plain.pdf", "plain");

  testing::internal::CaptureStderr();
  const auto scanned = scan_folder_in_run(inbox, "run-1", "manual", common::system_clock());
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(scanned.has_value()) << scanned.error().text;
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ(scanned->at(0).file_name, "plain.pdf");
  for (const auto& name : latin1) EXPECT_EQ(read_file(inbox / name), name);
  // One entry in Documents, plain.pdf: no copy under a replaced name was made there.
  const auto sorted = fs::directory_iterator(inbox / "Documents");
  EXPECT_EQ(std::distance(fs::begin(sorted), fs::end(sorted)), 1);
  EXPECT_EQ(logs().size(), 1u);
  const std::string line =
      "[manual_scan] error processing caf\uFFFD.pdf: " + (inbox / "caf\uFFFD.pdf").string() +
      " was left in place: its path is not valid UTF-8\n";
  size_t lines = 0;
  // Both files produce the very same line, so finding it once would not show that each was
  // reported. The search resumes one past each hit and must count two.
  for (size_t at = diagnostics.find(line); at != std::string::npos;
       at = diagnostics.find(line, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << diagnostics;
}

// A scheduled run organizes a folder in silent mode and passes over one in manual mode.
TEST_F(FolderScanTest, TriggerDecidesWhichFoldersCount) {
  const fs::path silent = files_ / "silent", manual = files_ / "manual";
  watch(silent, "silent");
  watch(manual, "manual");
  write_file(silent / "a.txt", "a");
  write_file(manual / "b.txt", "b");

  ASSERT_EQ(scan_folder_in_run(silent, "run-1", "scheduled", common::system_clock())->size(), 1u);
  // The scan of the manual folder succeeds with an empty result; it is not an error.
  ASSERT_EQ(scan_folder_in_run(manual, "run-1", "scheduled", common::system_clock())->size(), 0u);

  EXPECT_TRUE(fs::exists(manual / "b.txt"));
  const auto all = logs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].trigger.text(), "scheduled");
}

TEST_F(FolderScanTest, FolderThatCannotBeListed) {
  write_file(files_ / "plain.txt", "x");
  fs::create_directories(files_ / "empty");
  struct Case {
    fs::path folder;
    std::optional<std::string> error;
  };
  // An empty folder gives an empty list, which must stay distinct from a folder that is missing or
  // is no folder at all.
  const Case cases[] = {
      {files_ / "empty", std::nullopt},
      {files_ / "missing", "No such file or directory (os error 2)"},
      {files_ / "plain.txt", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    const auto scanned =
        as_text(scan_folder_in_run(c.folder, "run-1", "manual", common::system_clock()));
    if (c.error) {
      EXPECT_EQ(scanned, common::fail(*c.error)) << c.folder;
    } else {
      EXPECT_EQ(scanned, std::vector<ScanResult>{}) << c.folder;
    }
  }
}

// The clock's event comes the first time a record's time is read: in the middle of a
// scan, after its first file's rule was chosen.
using testing_support::ClockWithAnEvent;

// The folder is stored as a link; pointed elsewhere during the scan, its rule no longer
// applies to the files of the folder it led to, from the next file on.
TEST_F(FolderScanTest, AFolderBoundRuleFollowsTheFoldersLinkAsItIsForEachFile) {
  const fs::path inbox = files_ / "Inbox";
  const fs::path elsewhere = files_ / "Elsewhere";
  const fs::path link = files_ / "Watched";
  fs::create_directories(elsewhere);
  // The link's target is relative, just "Inbox", and is resolved from the folder that holds the
  // link.
  fs::create_directory_symlink(inbox.filename(), link);
  constexpr int kFiles = 5;
  for (int k = 0; k < kFiles; ++k) write_file(inbox / fmt::format("t{}.zq", k), "t");
  // The lower priority number is tried first, so Bound takes a file whenever it applies, and
  // Anywhere gets the rest.
  db::Rule bound = testing_support::move_rule("Bound", "zq", "Bound", 0);
  // The rule is tied to the link's path while the scan is given the real folder, so the two match
  // only as long as the link leads to Inbox.
  bound.folder_id = watch(link, "manual");
  add_rule(bound);
  add_rule(testing_support::move_rule("Anywhere", "zq", "Anywhere", 1));
  const ClockWithAnEvent clock([&] {
    // Removes the link only, not the folder it leads to; Inbox and its files stay in place for the
    // scan.
    fs::remove(link);
    fs::create_directory_symlink(elsewhere.filename(), link);
  });

  // The captured text is dropped: this only keeps the scan's messages out of the test output.
  testing::internal::CaptureStderr();
  const auto scanned = scan_folder_in_run(inbox, "run-1", "manual", clock);
  testing::internal::GetCapturedStderr();

  ASSERT_TRUE(scanned.has_value()) << scanned.error().text;
  std::map<std::string, int> by_rule;
  for (const ScanResult& result : *scanned) ++by_rule[result.rule_name];
  // Of five files the first is chosen while the link still leads to Inbox, and the other four
  // after it has moved.
  EXPECT_EQ(by_rule, (std::map<std::string, int>{{"Bound", 1}, {"Anywhere", kFiles - 1}}));
}

// An edit of the rules or the folders made between two files of one scan, by this
// process through the store or by another process, counts from the next file: three
// files, the first chosen before the edit.
TEST_F(FolderScanTest, AnEditBetweenTwoFilesCountsForTheNextFile) {
  // Both members must make the same change, since one expected result serves for both.
  struct Edit {
    std::function<void()> own;  // through the store's functions
    std::string sql;            // the same edit, as another program writes it
  };
  // prepare runs once per round, after that round's store is opened, because the ids it puts into
  // the edit are valid only there.
  struct Case {
    const char* name;
    db::RunTrigger trigger;
    // Stores the case's rules (and folder) for `inbox`; the edit to make after the first file.
    std::function<Edit(const fs::path& inbox)> prepare;
    std::map<std::string, int> by_rule;  // organized files by rule name
  };
  // The name doubles as the destination folder, so rules of different names also sort into
  // different folders.
  const auto rule = [](const char* name, int32_t priority) {
    return testing_support::move_rule(name, "zq", name, priority);
  };
  const Case cases[] = {
      {"rule edited",
       "manual",
       [&](const fs::path&) {
         db::Rule edited = rule("Before", 0);
         edited.id = add_rule(edited);
         // The closure keeps a copy of the rule with its stored id, so the update reaches that
         // row; it is mutable because the copy's name is changed on the call.
         return Edit{[edited]() mutable {
                       edited.name = "After";
                       ASSERT_TRUE(db::update_rule(edited).has_value());
                     },
                     fmt::format("UPDATE rules SET name='After' WHERE id={}", *edited.id)};
       },
       {{"Before", 1}, {"After", 2}}},
      {"rule added",
       "manual",
       [&](const fs::path&) {
         // Before has priority 1 and the added rule 0, so After is tried first as soon as it
         // exists, although Before still matches.
         add_rule(rule("Before", 1));
         return Edit{[&] { add_rule(rule("After", 0)); },
                     "INSERT INTO rules (name, priority, extensions, destination, action) "
                     "VALUES ('After', 0, 'zq', 'After', 'move')"};
       },
       {{"Before", 1}, {"After", 2}}},
      {"rule deleted",
       "manual",
       [&](const fs::path&) {
         // Both rules match from the start and Before wins with priority 0; After only gets its
         // turn once that row is gone.
         const int64_t first = add_rule(rule("Before", 0));
         add_rule(rule("After", 1));
         return Edit{[first] { ASSERT_TRUE(db::delete_rule(first).has_value()); },
                     fmt::format("DELETE FROM rules WHERE id={}", first)};
       },
       {{"Before", 1}, {"After", 2}}},
      {"folder's mode",
       "automatic",
       [&](const fs::path& inbox) {
         // An automatic run does not organize a folder in manual mode, so after the change the two
         // remaining files stay where they are and only one is counted.
         const int64_t folder = watch(inbox, "silent");
         add_rule(rule("Before", 0));
         return Edit{
             [folder] { ASSERT_TRUE(db::update_folder_mode(folder, "manual").has_value()); },
             fmt::format("UPDATE watched_folders SET mode='manual' WHERE id={}", folder)};
       },
       {{"Before", 1}}},
      {"rule's folder gone",
       "manual",
       [&](const fs::path& inbox) {
         // With its folder removed, the bound rule must no longer apply to the remaining files,
         // and the unbound After takes them.
         db::Rule bound = rule("Before", 0);
         bound.folder_id = watch(inbox, "manual");
         add_rule(bound);
         add_rule(rule("After", 1));
         return Edit{
             [id = bound.folder_id] { ASSERT_TRUE(db::remove_watched_folder(id).has_value()); },
             fmt::format("DELETE FROM watched_folders WHERE id={}", bound.folder_id)};
       },
       {{"Before", 1}, {"After", 2}}},
  };
  int round = 0;
  for (const Case& c : cases) {
    // An edit through the store's functions could be noticed by this process as it is made. One
    // written by another process has to be found in the database itself.
    for (const bool by_another_process : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, by {}", c.name, by_another_process ? "another process" : "this one"));
      // A store and a folder of their own for each round.
      db::reset_for_tests();
      // The number is raised only in the next line, so the store and inbox of a round share it:
      // five cases, twice each, use 0 to 9.
      const fs::path data = data_dir_ / fmt::format("store-{}", round);
      const fs::path inbox = files_ / fmt::format("inbox-{}", round++);
      fs::create_directories(data);
      ASSERT_TRUE(db::init_db(data).has_value());
      for (int k = 0; k < 3; ++k) write_file(inbox / fmt::format("t{}.zq", k), "t");
      const Edit edit = c.prepare(inbox);
      // The rows as the run is about to read them are the ones kept for reuse.
      ASSERT_TRUE(db::get_rules().has_value() && db::get_watched_folders().has_value());
      // The event fires while the scan is under way, so the other process must be able to write to
      // the database the scan is using.
      const ClockWithAnEvent clock([&] {
        if (by_another_process) {
          ASSERT_TRUE(testing_support::exec_in_another_process(data / "tarnu.db", edit.sql))
              << edit.sql;
        } else {
          edit.own();
        }
      });

      testing::internal::CaptureStderr();
      const auto scanned = scan_folder_in_run(inbox, "run-1", c.trigger, clock);
      testing::internal::GetCapturedStderr();

      ASSERT_TRUE(scanned.has_value()) << scanned.error().text;
      std::map<std::string, int> by_rule;
      for (const ScanResult& result : *scanned) ++by_rule[result.rule_name];
      // The counts add up to three, except in the mode case, where the files left in place have no
      // rule to be counted under.
      EXPECT_EQ(by_rule, c.by_rule);
    }
  }
}

// The lock check switched on between two files of one scan, by this process or by
// another, counts from the next file: for an ordinary user a read-only file is locked.
TEST(FolderScanSettings, TheLockCheckSwitchedOnBetweenTwoFilesCountsForTheNextFile) {
  // Uses no fixture: each round opens its own store inside the process that runs as an ordinary
  // user.
  for (const bool by_another_process : {false, true}) {
    SCOPED_TRACE(by_another_process ? "by another process" : "by this one");
    const testing_support::TempDir dir;
    // Has to happen before root is dropped, as the store and the files are created in this folder
    // by the ordinary user.
    ASSERT_TRUE(testing_support::give_to_ordinary_user(dir.path().c_str()));
    // Root may write to a read-only file, which would then not count as locked. The body reports
    // by exit status, so it returns numbers where the other tests use assertions.
    const int status = testing_support::exit_status_as_nobody([&]() -> int {
      if (!db::init_db(dir.path())) return 10;
      if (!db::add_rule(testing_support::move_rule("Docs", "zq", "Sorted"))) return 11;
      auto settings = db::get_settings();
      if (!settings) return 12;
      // The check starts switched off, so the first read-only file can be organized.
      settings->lock_check_enabled = false;
      if (!db::update_settings(*settings)) return 12;
      for (int k = 0; k < 3; ++k) {
        const fs::path file = dir / "in" / fmt::format("t{}.zq", k);
        write_file(file, "t");
        ::chmod(file.c_str(), 0444);
      }
      // Stays false both when the edit fails and when the clock's event never comes, so neither
      // can pass for a result of the scan.
      bool edited = false;
      const ClockWithAnEvent clock([&] {
        if (by_another_process) {
          edited = testing_support::exec_in_another_process(
              dir / "tarnu.db", "UPDATE settings SET lock_check_enabled=1");
        } else {
          settings->lock_check_enabled = true;
          edited = db::update_settings(*settings).has_value();
        }
      });
      const auto scanned = scan_folder_in_run(dir / "in", "run-1", "manual", clock);
      if (!edited) return 13;
      if (!scanned) return 2;
      // Exactly one: the first file went through before the check was on, and the other two count
      // as locked. Three would mean the scan kept the old setting.
      return scanned->size() == 1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "1: not one file organized, 2: the scan failed, 10-13: set-up, 99: "
                            "cannot drop root";
  }
}

// An empty destination stays in the array as an empty text, so the third position is there in any
// case.
TEST(ScanResultJson, IsAnArrayOfThreeTexts) {
  EXPECT_EQ(to_json(ScanResult{"a.pdf", "Docs", ""}).dump(), R"(["a.pdf","Docs",""])");
}

}  // namespace
}  // namespace rules
