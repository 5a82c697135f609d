/*
 * Checks how destination_for turns a file, a rule and a fixed time into a target path, an error
 * text or no target. The fixture writes real files into a temporary inbox, and plan() hands each
 * description on with kNow and the fixture's reserved set. A result therefore depends on the rule,
 * on what the disk holds and on the names that earlier plans in the same test reserved. A
 * successful plan adds the key of its chosen path to that set, while the tests for failures and
 * for actions without a target expect it unchanged.
 */
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/temp_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::write_file;

// 7 March 2026, 23:30 UTC.
const common::UtcTime kNow = sys_days(2026y / March / 7) + 23h + 30min;

// Builds a rule that passes validation unless a test breaks one part of it. An unknown action text
// such as "Move" can be built here too; the refusal comes later, from destination_for.
db::Rule rule_for(std::string action, std::string destination = "Sorted",
                  std::string rename_template = "{stem}.{extension}") {
  db::Rule rule;
  rule.name = "Test rule";
  rule.extensions = {"*"};
  rule.action = db::RuleAction::from_text(action);
  rule.destination = std::move(destination);
  rule.options.rename_template = std::move(rename_template);
  return rule;
}

// GoogleTest builds a fresh fixture for each test, so the folder and the reserved names never
// carry over from one test to another. Within one test both are shared by every plan() call.
class DestinationTest : public ::testing::Test {
 protected:
  // A file in the inbox as intake would describe it.
  rules::FileInfo file(const std::string& name, std::string extension = "") {
    // The file must really exist, because planning looks at the disk, for instance to tell that a
    // target is the source itself.
    const fs::path path = inbox_ / name;
    write_file(path, "content");
    // An empty argument means "derive it": "Scan.PDF" gets "pdf", and a name without an extension
    // keeps the empty string.
    if (extension.empty()) {
      extension = common::to_lower(common::split_name(name).extension.value_or(""));
    }
    // 7 is the length of "content" and has to change with it.
    return {path, name, extension, 7};
  }

  // There are three outcomes: an error, a success holding nullopt when the action needs no target,
  // and a success holding a path. Tests check both layers before they read the path with a double
  // dereference.
  common::Result<std::optional<fs::path>> plan(const rules::FileInfo& info, const db::Rule& rule) {
    return destination_for(info, rule, reserved_, kNow);
  }

  testing_support::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const fs::path inbox_ = dir_ / "Downloads";
  ReservedSet reserved_;
};

TEST_F(DestinationTest, MoveAndRenameTargets) {
  db::Rule mapped = rule_for("move", "Photos");
  mapped.normalize_extensions = true;
  struct Case {
    std::string name;
    db::Rule rule;
    fs::path target;  // relative to the inbox unless absolute
  };
  // Relative move destinations start at the file's own folder, and a rename stays in that folder.
  // "Scan.PDF" becomes "Scan_07.PDF" although its description says "pdf", so a rename takes the
  // extension as the name spells it. For "LICENSE" the extension is empty but the template's dots
  // stay, which gives "LICENSE..old".
  const Case cases[] = {
      {"a.pdf", rule_for("move", "Archive/{year}/{month}"), "Archive/2026/03/a.pdf"},
      {"a.pdf", rule_for("move", (dir_ / "Elsewhere/{extension}").string()),
       dir_ / "Elsewhere/pdf/a.pdf"},
      {"Photo.JPEG", mapped, "Photos/Photo.jpg"},
      {"report.pdf", rule_for("rename", "", "{stem}"), "report"},
      {"Scan.PDF", rule_for("rename", "", "{stem}_{day}.{extension}"), "Scan_07.PDF"},
      {"a.txt", rule_for("rename", "", "{year}-{month}-{day} {filename}"), "2026-03-07 a.txt"},
      // Placeholders are replaced kind after kind, so one that came in with the stem is
      // replaced too.
      {"{year}.txt", rule_for("rename", "", "{stem}-x.{extension}"), "2026-x.txt"},
      // Without an extension of its own the default template leaves no trailing dot.
      {"notes.", rule_for("rename"), "notes"},
      {"LICENSE", rule_for("rename", "", "{stem}.{extension}.old"), "LICENSE..old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.target.string());
    const auto target = plan(file(c.name), c.rule);
    ASSERT_TRUE(target) << target.error();
    ASSERT_TRUE(target->has_value());
    EXPECT_EQ(**target, c.target.is_absolute() ? c.target : inbox_ / c.target);
  }
}

TEST_F(DestinationTest, ErrorTexts) {
  db::Rule blank_name = rule_for("move");
  // Name and pattern are both unusual here; the expected text pins that the name is what gets
  // reported.
  blank_name.name = "  ";
  blank_name.pattern = "(";
  write_file(dir_ / "Blocked", "a file where a folder should be");
  struct Case {
    rules::FileInfo info;
    db::Rule rule;
    std::string error;
  };
  // The file() calls run while the array is built, so the inbox is complete before the first plan.
  // The long name renders to 236 + 4 + 4 = 244 bytes and is refused although a file name may hold
  // 255. For "README" the destination "{extension}" renders empty, which leaves the inbox itself.
  // "../Downloads/x/.." would also lead back to the inbox, but it is refused as a destination
  // instead of counting as unchanged.
  const Case cases[] = {
      {file("a.pdf"), blank_name, "validation.name"},
      {file("a.pdf"), rule_for("Move"), "validation.action"},
      {file("a.pdf"), rule_for("rename", "", "{stem}/{day}"), "validation.template"},
      {{"/", "", "", 0}, rule_for("move"), "Missing parent folder"},
      // The template is safe, the name it renders for this file is not.
      {file("con.txt"), rule_for("rename", "", "{stem}"), "validation.template"},
      {file(std::string(236, 'n') + ".txt"), rule_for("rename", "", "{stem}-old.{extension}"),
       "validation.template"},
      // A target that is the file itself is no move, not a clash.
      {file("Makefile"), rule_for("rename"), "preview.unchanged"},
      {file("a.pdf"), rule_for("rename", "", "{filename}"), "preview.unchanged"},
      {file("README"), rule_for("move", "{extension}"), "preview.unchanged"},
      {file("a.pdf"), rule_for("move", "."), "preview.unchanged"},
      {file("a.pdf"), rule_for("move", "../Downloads/x/.."), "validation.destination"},
      {file("a.pdf"), rule_for("move", (dir_ / "Blocked").string()),
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.name + " / " + std::string(c.rule.action.text()) + " / " + c.error);
    const auto target = plan(c.info, c.rule);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error(), c.error);
  }
  // A plan that fails must not reserve a name, or later files would be numbered around a target
  // nobody uses.
  EXPECT_TRUE(reserved_.empty());
}

TEST_F(DestinationTest, SameFileUnderAnotherSpellingIsUnchanged) {
  const rules::FileInfo info = file("a.pdf");
  // The two paths differ as text but lead to the same file, so comparing strings is not enough.
  // Without resolving the link, the file would look like a clash with itself.
  fs::create_directory_symlink(inbox_, dir_ / "link-to-downloads");
  const auto target = plan(info, rule_for("move", (dir_ / "link-to-downloads").string()));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "preview.unchanged");
}

TEST_F(DestinationTest, NoTargetForDeleteAndIgnore) {
  for (const std::string action : {"delete", "ignore"}) {
    // The second entry has no usable parent folder and fails for "move" with "Missing parent
    // folder". Here it must succeed, so these actions may not look for a parent first.
    for (const rules::FileInfo& info : {file("a.pdf"), rules::FileInfo{"/", "", "", 0}}) {
      const auto target = plan(info, rule_for(action));
      ASSERT_TRUE(target) << action << ": " << target.error();
      EXPECT_FALSE(target->has_value()) << action;
    }
  }
  EXPECT_TRUE(reserved_.empty());
}

TEST_F(DestinationTest, TakenNamesGetTheFirstFreeClashName) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string chosen;
  };
  // Names of 255 bytes, the most a name may have: their clash names must fit as well.
  const std::string long_stem(251, 'x');
  // With ".pdf" this name has 254 bytes, and " (1)" would make it 258. Cutting the stem to 247
  // bytes would split a two-byte character, so it goes down to 246, which is 123 whole characters.
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xC3\xA9";  // 250 bytes
  // The lowest free number wins, even in a gap: with "a (2).txt" taken but not "a (1).txt", the
  // choice is 1. The number goes before the last extension only, and ".profile" counts as all
  // stem. In the long-extension case " (1)." takes 5 bytes and leaves 250 of the 255.
  const Case cases[] = {
      {long_stem + ".pdf", {long_stem + ".pdf"}, long_stem.substr(0, 247) + " (1).pdf"},
      {accents + ".pdf", {accents + ".pdf"}, accents.substr(0, 246) + " (1).pdf"},
      // A 253-byte extension leaves no room for the number: the extension's end goes.
      {"a." + long_stem.substr(0, 253),
       {"a." + long_stem.substr(0, 253)},
       " (1)." + long_stem.substr(0, 250)},
      {"photo.jpg", {"photo.jpg"}, "photo (1).jpg"},
      {"a.txt", {"a.txt", "a (1).txt", "a (2).txt"}, "a (3).txt"},
      {"a.txt", {"a.txt", "a (2).txt"}, "a (1).txt"},
      {".profile", {".profile"}, ".profile (1)"},
      {"notes.", {"notes."}, "notes (1)."},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sorted = dir_ / "Sorted";
    // Files of the previous case would otherwise count as taken. reserved_ is not cleared, so two
    // cases in this table must not expect the same chosen name.
    fs::remove_all(sorted);
    for (const auto& name : c.taken) write_file(sorted / name, "taken");
    const auto target = plan(file(c.name), rule_for("move", sorted.string()));
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(**target, sorted / c.chosen);
    // Creating the file proves that the file system accepts the name, including its length.
    write_file(**target, "the name can be used");
    EXPECT_TRUE(fs::exists(**target));
  }
}

// The mover can never use a name that any entry holds, a dangling link included, so such
// a name is taken.
TEST_F(DestinationTest, DanglingLinkTakesTheName) {
  fs::create_directories(dir_ / "Sorted");
  // "gone.pdf" is never created. A check that follows links would report the name as free, so the
  // entry itself has to be examined.
  fs::create_symlink(dir_ / "gone.pdf", dir_ / "Sorted" / "a.pdf");
  const auto target = plan(file("a.pdf"), rule_for("move", (dir_ / "Sorted").string()));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(**target, dir_ / "Sorted" / "a (1).pdf");
}

TEST_F(DestinationTest, ReservedNamesAreTakenWithinOnePass) {
  const fs::path sorted = dir_ / "Sorted";
  const rules::FileInfo first = file("b.pdf");
  write_file(dir_ / "Other" / "b.pdf", "second");
  // Built by hand because file() writes into the inbox, which cannot hold a second "b.pdf". 6 is
  // the length of "second".
  const rules::FileInfo second{dir_ / "Other" / "b.pdf", "b.pdf", "pdf", 6};

  const auto one = plan(first, rule_for("move", sorted.string()));
  // Nothing is on disk yet, so only the key reserved by the first plan can push this one to "b
  // (1).pdf".
  const auto two = plan(second, rule_for("move", sorted.string()));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(**one, sorted / "b.pdf");
  EXPECT_EQ(**two, sorted / "b (1).pdf");
  EXPECT_EQ(reserved_, (ReservedSet{path_key(sorted / "b.pdf"), path_key(sorted / "b (1).pdf")}));
  EXPECT_FALSE(fs::exists(sorted)) << "planning creates nothing";
}

TEST_F(DestinationTest, TooManyConflicts) {
  const fs::path sorted = dir_ / "Sorted";
  reserved_.insert(path_key(sorted / "a.txt"));
  // The plain name and numbers 1 to 9999 make 10,000 taken names without creating a file. The keys
  // must be spelled as planning spells them, hence path_key on the same joined path.
  for (int n = 1; n <= 9999; ++n) reserved_.insert(path_key(sorted / fmt::format("a ({}).txt", n)));
  const size_t reserved_before = reserved_.size();
  const auto target = plan(file("a.txt"), rule_for("move", sorted.string()));
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "Too many destination conflicts");
  EXPECT_EQ(reserved_.size(), reserved_before);

  // Number 9999 is still tried.
  reserved_.erase(path_key(sorted / "a (9999).txt"));
  const auto last = plan(file("a.txt"), rule_for("move", sorted.string()));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(**last, sorted / "a (9999).txt");
}

TEST(PathKey, IsThePathTextByteForByte) {
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, so a key can differ
  // from the path's own bytes and is meant for comparing, not for opening files.
  EXPECT_EQ(path_key("/home/u/bad\xFF.txt"), "/home/u/bad\xEF\xBF\xBD.txt");
  EXPECT_NE(path_key("/home/u/A.txt"), path_key("/home/u/a.txt"));
  // Keys are not normalised: the same file reached through "/./" has another key, so callers must
  // build paths the same way.
  EXPECT_NE(path_key("/home/u/./a.txt"), path_key("/home/u/a.txt"));
}

}  // namespace
}  // namespace operations
