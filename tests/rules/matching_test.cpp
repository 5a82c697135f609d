/*
 * Checks how a file is paired with a rule, from the conditions of a single rule up to the choice
 * among stored ones. Helpers build rules and file facts in memory, so extension, size and name
 * conditions need nothing on disk, while date and folder conditions work on real files or folders
 * in a TempDir. The matches_rule tests pass one rule directly; the FindMatchingRule fixture stores
 * rules in a database first and then asks which one wins. What compiled_pattern and FolderPaths
 * keep between calls is tested separately.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "rules/rules.h"
#include "support/temp_dir.h"

namespace rules {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Leaves enabled, size, date and pattern at their defaults, which must let a file through: the
// table expects a match from a rule that only lists extensions.
db::Rule rule_for(std::vector<std::string> extensions) {
  db::Rule rule;
  rule.name = "Test";
  rule.extensions = std::move(extensions);
  rule.destination = "Sorted";
  rule.action = "move";
  return rule;
}

// The braces evaluate their items from left to right, so the path is built from name before name
// is moved away. Nothing is expected to exist under /nowhere, so a rule with a date bound would
// not match such a file.
FileInfo file_named(std::string name, std::string extension, uint64_t size = 10) {
  return FileInfo{"/nowhere/" + name, std::move(name), std::move(extension), size};
}

TEST(MatchesRule, EnabledExtensionSizeAndPattern) {
  struct Case {
    std::string what;
    FileInfo file;
    db::Rule rule;
    bool matches;
  };
  auto sized = [](std::optional<uint64_t> min, std::optional<uint64_t> max) {
    db::Rule rule = rule_for({"*"});
    rule.options.min_size = min;
    rule.options.max_size = max;
    return rule;
  };
  auto patterned = [](std::string pattern) {
    db::Rule rule = rule_for({"*"});
    rule.pattern = std::move(pattern);
    return rule;
  };
  // Accepts any extension, so only the cleared flag can turn the file away.
  db::Rule disabled = rule_for({"*"});
  disabled.enabled = false;
  // "aa|aa|...|aa", just past the bound: it would match, and compiles small.
  std::string long_alternation = "aa";
  while (long_alternation.size() <= kMaxPatternBytes) long_alternation += "|aa";
  // " .JPG, png" is one list entry holding two extensions. The last three rows use a name that the
  // patterns would match, "aa" satisfying even the backreference that RE2 does not support, so
  // false there means the pattern was refused and not merely unmatched.
  const Case cases[] = {
      {"disabled", file_named("a.jpg", "jpg"), disabled, false},
      {"listed extension", file_named("a.jpg", "jpg"), rule_for({"png", "jpg"}), true},
      {"extensions normalised", file_named("a.jpg", "jpg"), rule_for({" .JPG, png"}), true},
      {"other extension", file_named("a.jpeg", "jpeg"), rule_for({"jpg"}), false},
      {"empty extension, named", file_named("README", ""), rule_for({"jpg"}), false},
      {"empty extension, any", file_named("README", ""), rule_for({"*"}), true},
      {"empty list", file_named("a.jpg", "jpg"), rule_for({}), false},
      {"exact size", file_named("a.bin", "bin", 100), sized(100, 100), true},
      {"one below", file_named("a.bin", "bin", 99), sized(100, 100), false},
      {"one above", file_named("a.bin", "bin", 101), sized(100, 100), false},
      {"no upper bound", file_named("a.bin", "bin", UINT64_MAX), sized(1, std::nullopt), true},
      {"anchored", file_named("IMG_001.jpg", "jpg"), patterned("^IMG_"), true},
      {"case-sensitive", file_named("img_001.jpg", "jpg"), patterned("^IMG_"), false},
      {"case folded", file_named("img_001.jpg", "jpg"), patterned("(?i)^img_"), true},
      {"anywhere", file_named("MY_IMG.png", "png"), patterned("IMG"), true},
      {"whole name", file_named("photo.JPEG", "jpeg"), patterned("\\.JPEG$"), true},
      {"code points", file_named("\xC3\x84RGER.txt", "txt"), patterned("(?i)^\xC3\xA4rger"), true},
      {"empty pattern", file_named("a.txt", "txt"), patterned(""), true},
      {"does not compile", file_named("aa.txt", "txt"), patterned("(\\w)\\1"), false},
      {"compiles too large", file_named("aa.txt", "txt"), patterned(".{1,1000}"), false},
      {"too long", file_named("aa.txt", "txt"), patterned(long_alternation), false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_rule(c.file, c.rule), c.matches) << c.what;
}

// A pattern is compiled once for its text, not for every file and rule; a text pushed out
// of the kept ones by others is compiled again to the same answers.
TEST(CompiledPattern, IsKeptByItsExactText) {
  const auto first = compiled_pattern("^IMG_\\d+");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(compiled_pattern("^IMG_\\d+"), first);
  // One trailing space makes a different text, so it must not share the kept pattern.
  EXPECT_NE(compiled_pattern("^IMG_\\d+ "), first);
  EXPECT_EQ(compiled_pattern("("), nullptr);

  // Asks for kMaxKeptPatterns distinct texts, "^x0", "^x1" and so on, enough to push the first one
  // out.
  for (size_t k = 0; k < kMaxKeptPatterns; ++k) (void)compiled_pattern(fmt::format("^x{}", k));
  const auto again = compiled_pattern("^IMG_\\d+");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("IMG_001.jpg", *again));
  EXPECT_FALSE(RE2::PartialMatch("img_001.jpg", *again));
  // The pointer taken at the start must stay usable after its text was pushed out.
  EXPECT_TRUE(RE2::PartialMatch("IMG_001.jpg", *first));
}

TEST(MatchesRule, ModificationDateIsTheFilesUtcDateWithInclusiveBounds) {
  TempDir dir;
  const auto path = dir / "late.txt";
  write_file(path, "x");
  // 31 December 2024, 23:30 in a zone two hours behind UTC: 1 January 2025, 01:30 UTC.
  const timespec times[2] = {{1735695000, 0}, {1735695000, 0}};
  // The second entry sets the modification time, the one the rule's dates are compared with.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const FileInfo file{path, "late.txt", "txt", 1};

  struct Case {
    std::optional<std::string> after;
    std::optional<std::string> before;
    bool matches;
  };
  // The file's date is 2025-01-01, so a bound on that very day matches from either side. Taking
  // the date in the zone two hours behind would give 2024-12-31 and turn the first and fourth rows
  // around.
  const Case cases[] = {
      {"2025-01-01", std::nullopt, true},
      {"2025-01-02", std::nullopt, false},
      {std::nullopt, "2025-01-01", true},
      {std::nullopt, "2024-12-31", false},
      {"2024-12-01", "2025-01-31", true},
      // Dates that do not parse strictly make the rule not match.
      {"2025-1-01", std::nullopt, false},
      {std::nullopt, "2025-02-30", false},
      {"2024-12-01", "someday", false},
  };
  for (const auto& c : cases) {
    db::Rule rule = rule_for({"*"});
    rule.options.modified_after = c.after;
    rule.options.modified_before = c.before;
    EXPECT_EQ(matches_rule(file, rule), c.matches)
        << c.after.value_or("-") << " .. " << c.before.value_or("-");
  }

  db::Rule dated = rule_for({"*"});
  dated.options.modified_after = "2000-01-01";
  // FileInfo carries no date, so it has to be read from the disk; for a missing file even a very
  // early bound does not match.
  EXPECT_FALSE(matches_rule(FileInfo{dir / "gone.txt", "gone.txt", "txt", 1}, dated));
}

// One file's folder paths resolve each folder once; a folder they could not find is
// looked for again, so that one made meanwhile counts from then on.
TEST(FolderPaths, AFolderNotFoundIsLookedForAgain) {
  TempDir dir;
  const auto later = dir / "Later";
  FolderPaths paths;
  // Uses the same paths object as the checks below, so a remembered failure would show there. The
  // file a.pdf is never made; only the folders have to exist.
  EXPECT_FALSE(paths.lies_directly_in(later / "a.pdf", later));
  std::filesystem::create_directories(later);
  std::filesystem::create_directories(dir / "Other");
  EXPECT_TRUE(paths.lies_directly_in(later / "a.pdf", later));
  EXPECT_FALSE(paths.lies_directly_in(dir / "Other" / "a.pdf", later));
}

// Opens a database in a temporary folder of its own for each test, so rules from one test cannot
// win in another. Rules go in through add, and chosen reduces the lookup to a name that is easy to
// compare; files_ holds the folders that rules are bound to.
class FindMatchingRule : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::init_db(data_.path())); }

  // Returns the new rule's id. A failure is recorded with EXPECT because ASSERT cannot be used in
  // a function that returns a value; the test then goes on with id 0.
  static int64_t add(db::Rule rule) {
    const auto id = db::add_rule(rule);
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id.value_or(0);
  }
  static db::Rule named(std::string name, int32_t priority, std::string action = "move") {
    db::Rule rule = rule_for({"pdf"});
    rule.name = std::move(name);
    rule.priority = priority;
    rule.action = db::RuleAction::from_text(action);
    return rule;
  }
  static std::string chosen(const FileInfo& file) {
    const auto rule = find_matching_rule(file);
    return rule ? rule->name : "(none)";
  }

  TempDir data_;
  TempDir files_;
};

TEST_F(FindMatchingRule, NothingWithoutRules) {
  EXPECT_EQ(chosen(file_named("a.pdf", "pdf")), "(none)");
}

TEST_F(FindMatchingRule, LowestPriorityThenLowestIdDecides) {
  add(named("Later", 5));
  add(named("First of two", 1));
  add(named("Second of two", 1));
  // Priority 0 would beat the others if the flag were not looked at.
  db::Rule disabled = named("Disabled", 0);
  disabled.enabled = false;
  add(disabled);
  EXPECT_EQ(chosen(file_named("a.pdf", "pdf")), "First of two");
}

TEST_F(FindMatchingRule, IgnoreRuleIsAnAnswerLikeAnyOther) {
  add(named("Move", 2));
  add(named("Keep", 1, "ignore"));
  // The ignore rule has priority 1 and beats "Move" with 2; it is handed back as a rule, not
  // turned into an empty answer.
  const auto rule = find_matching_rule(file_named("a.pdf", "pdf"));
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->action.text(), "ignore");
}

TEST_F(FindMatchingRule, FolderBoundRuleAppliesOnlyDirectlyInItsFolder) {
  const auto inbox = files_ / "Inbox";
  const auto other = files_ / "Other";
  std::filesystem::create_directories(inbox / "sub");
  std::filesystem::create_directories(other);
  // A second way into the same folder, so comparing path texts alone would miss the match.
  std::filesystem::create_directory_symlink(inbox, files_ / "InboxLink");
  const auto inbox_id = db::add_watched_folder(inbox.string(), "silent");
  ASSERT_TRUE(inbox_id);
  ASSERT_TRUE(db::add_watched_folder(other.string(), "silent"));

  db::Rule bound = named("Inbox only", 1);
  bound.folder_id = *inbox_id;
  add(bound);
  // No watched folder has this id. If the rule were taken as unbound, its priority 2 would beat
  // "Anywhere" with 3 in the checks below.
  db::Rule unknown_folder = named("Folder 999", 2);
  unknown_folder.folder_id = 999;
  add(unknown_folder);
  add(named("Anywhere", 3));

  EXPECT_EQ(chosen(FileInfo{inbox / "a.pdf", "a.pdf", "pdf", 1}), "Inbox only");
  EXPECT_EQ(chosen(FileInfo{files_ / "InboxLink" / "a.pdf", "a.pdf", "pdf", 1}), "Inbox only");
  EXPECT_EQ(chosen(FileInfo{inbox / "sub" / ".." / "a.pdf", "a.pdf", "pdf", 1}), "Inbox only");
  EXPECT_EQ(chosen(FileInfo{other / "a.pdf", "a.pdf", "pdf", 1}), "Anywhere");
  EXPECT_EQ(chosen(FileInfo{inbox / "sub" / "a.pdf", "a.pdf", "pdf", 1}), "Anywhere");
  // A bare name has no folder part, so a folder-bound rule cannot claim it.
  EXPECT_EQ(chosen(FileInfo{"a.pdf", "a.pdf", "pdf", 1}), "Anywhere");

  // While the folder's path does not exist, its rule is passed over for every file.
  std::filesystem::rename(inbox, files_ / "Moved");
  // This is the same path that chose "Inbox only" above, and the folder is still registered; only
  // its absence from the disk changes the answer.
  EXPECT_EQ(chosen(FileInfo{inbox / "a.pdf", "a.pdf", "pdf", 1}), "Anywhere");
}

TEST_F(FindMatchingRule, AnEditedRuleCountsForTheNextFile) {
  db::Rule rule = named("Invoices", 1);
  // The id is kept so that update_rule changes the stored rule.
  rule.id = add(rule);
  EXPECT_EQ(chosen(file_named("a.pdf", "pdf")), "Invoices");
  rule.extensions = {"txt"};
  ASSERT_TRUE(db::update_rule(rule));
  // Rules kept from the first lookup would still answer "Invoices" here.
  EXPECT_EQ(chosen(file_named("a.pdf", "pdf")), "(none)");
}

}  // namespace
}  // namespace rules
