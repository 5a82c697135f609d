/*
 * Runs the commands that add, update, import and export rules against a store seeded with the
 * default rules, using files in a temporary folder. The fixture keeps the pretty JSON of those
 * defaults, which serves both as the expected export and as the baseline for an unchanged store.
 * After a refused command, a test serialises the stored rules again and compares the two texts, so
 * a half-done write shows up as a difference. Refusals are matched by their exact error text.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "support/store_fixture.h"

namespace commands {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

class RulesFile : public testing_support::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed insertion ends the set-up here, and GoogleTest then skips the test body, so no test
    // compares against an empty baseline.
    ASSERT_TRUE(db::insert_default_rules().has_value());
    exported_ = db::rules_to_pretty_json(*db::get_rules());
  }
  fs::path at(const std::string& name) const { return work_ / name; }

  testing_support::TempDir work_;
  std::string exported_;
};

// The export replaces a regular file (through a link to one, which stays a link) or
// makes a new one, and refuses anything it would otherwise replace or write into.
TEST_F(RulesFile, ExportWritesOnlyRegularFilesAndKeepsLinks) {
  write_file(at("old.json"), "old");
  fs::create_symlink(at("old.json"), at("link.json"));
  fs::create_directory(at("folder"));
  // The pipe has no reader, so an ordinary blocking open for writing would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // The export has to judge what a link leads to: this one ends at a device, the next at nothing.
  fs::create_symlink("/dev/null", at("null"));
  fs::create_symlink(at("missing"), at("dangling"));
  // Making a device node needs privilege, so an ordinary run leaves this case out; the link to
  // /dev/null still covers devices.
  const bool device = ::mknod(at("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  ASSERT_TRUE(export_rules_cmd(at("new.json")));
  EXPECT_EQ(read_file(at("new.json")), exported_);
  // The text must arrive in old.json, the link's target, replacing "old".
  ASSERT_TRUE(export_rules_cmd(at("link.json")));
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  EXPECT_EQ(read_file(at("old.json")), exported_);

  struct Case {
    std::string name;
    std::string error;
  };
  std::vector<Case> cases = {
      {"folder", "it is a folder, not a regular file"},
      {"pipe", "it is a named pipe, not a regular file"},
      {"null", "it is a device, not a regular file"},
      {"dangling", "the link leads to no file (No such file or directory (os error 2))"},
  };
  if (device) cases.push_back({"device", "it is a device, not a regular file"});
  for (const auto& c : cases) {
    EXPECT_EQ(export_rules_cmd(at(c.name)).error(),
              "Cannot export the rules to " + at(c.name).string() + ": " + c.error);
  }
  // The refusals must also leave the targets as they were. is_symlink looks at the link itself, so
  // a link replaced by a regular file would fail here.
  EXPECT_TRUE(fs::is_empty(at("folder")));
  EXPECT_TRUE(fs::is_fifo(at("pipe")));
  EXPECT_TRUE(fs::is_symlink(at("null")));
  EXPECT_TRUE(fs::is_symlink(at("dangling")));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(at("device")));
  }
}

// A named pipe once kept the import waiting for a writer for ever.
// No invalid rule reaches the store, and an import with one writes none.
TEST_F(RulesFile, InvalidRulesAreNeverStored) {
  // The name is one space: not empty, yet still refused.
  db::Rule blank = testing_support::sample_rule(" ");
  EXPECT_EQ(add_rule_cmd(blank).error(), "Invalid parameter name: validation.name");
  db::Rule changed = db::get_rules()->at(0);
  changed.action = db::RuleAction::from_text("Move");
  EXPECT_EQ(update_rule_cmd(changed).error(), "Invalid parameter name: validation.action");

  db::Rule bad = testing_support::sample_rule("Bad");
  bad.extensions = {"tar.gz"};
  // The bad rule stands last, so an import that stored rules while reading would already have
  // dropped the defaults and written X and Y.
  write_file(at("three.json"), db::rules_to_pretty_json({testing_support::sample_rule("X"),
                                                         testing_support::sample_rule("Y"), bad}));
  EXPECT_EQ(import_rules_cmd(at("three.json"), true).error(), "validation.extensions");
  EXPECT_EQ(db::rules_to_pretty_json(*db::get_rules()), exported_);
}

// A rule added or changed is held to the same bounds as an imported one, before the
// store or the pattern compiler sees it.
TEST_F(RulesFile, AddAndUpdateRefuseLongTextsAndNuls) {
  using namespace std::string_literals;
  db::Rule cut = testing_support::sample_rule("Cut");
  // The s suffix keeps all three bytes; converted from a plain literal, the text would end at the
  // NUL and be just "a".
  cut.destination = "a\0b"s;
  EXPECT_EQ(add_rule_cmd(cut).error(), "Invalid parameter name: validation.destination");
  db::Rule wordy = testing_support::sample_rule("Wordy");
  wordy.pattern = std::string(1 << 20, 'a');
  EXPECT_EQ(add_rule_cmd(wordy).error(),
            "A rule's pattern may hold at most 4096 bytes; this one holds 1048576");
  db::Rule changed = db::get_rules()->at(0);
  changed.notification_message = std::string(rules::kMaxRuleTextBytes + 1, 'x');
  EXPECT_EQ(update_rule_cmd(changed).error(),
            "A rule's notification message may hold at most 4096 bytes; this one holds 4097");
  EXPECT_EQ(db::rules_to_pretty_json(*db::get_rules()), exported_);
}

// A rules file past a bound is refused whole, before anything is stored.
TEST_F(RulesFile, ImportRefusesFilesPastTheBounds) {
  using namespace std::string_literals;
  const auto rules_text = [](size_t count, const std::function<void(db::Rule&)>& edit) {
    std::vector<db::Rule> list(count, testing_support::sample_rule("Imported"));
    // Only the last rule is edited, so a refusal has to come after valid ones, and "rule 3 of the
    // file" is the last of three. The count must be at least 1, since back() needs an element.
    edit(list.back());
    return db::rules_to_pretty_json(list);
  };
  const auto no_edit = [](db::Rule&) {};
  std::string too_large = "[]";
  // Spaces after "[]" keep the JSON valid and free of rules, so the size is the one thing to
  // refuse.
  too_large.resize(kMaxRulesFileBytes + 1, ' ');
  struct Case {
    std::string label;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"file too large", too_large,
       "A rules file may hold at most 4194304 bytes (4 MiB); this one holds more"},
      {"too many rules", rules_text(db::kMaxRulesInFile + 1, no_edit),
       "A rules file may hold at most 1000 rules; this one holds 1001"},
      {"a text too long",
       rules_text(3, [](db::Rule& r) { r.destination = std::string(5000, 'd'); }),
       "A rule's destination may hold at most 4096 bytes; this one holds 5000 (rule 3 of the "
       "file)"},
      {"a NUL in a destination", rules_text(2, [](db::Rule& r) { r.destination = "a\0b"s; }),
       "validation.destination"},
      {"a pattern too large", rules_text(2, [](db::Rule& r) { r.pattern = ".{1,1000}"; }),
       "validation.pattern"},
  };
  for (const Case& c : cases) {
    write_file(at("rules.json"), c.content);
    // Neither replacing nor adding to the stored rules may change them when the file is refused.
    for (const bool replace : {true, false}) {
      EXPECT_EQ(import_rules_cmd(at("rules.json"), replace).error(), c.error) << c.label;
    }
    EXPECT_EQ(db::rules_to_pretty_json(*db::get_rules()), exported_) << c.label;
  }

  // At the bounds, the file is imported.
  std::string largest = "[]";
  // One byte less than the refused file, exactly 4194304, is accepted and brings in 0 rules.
  largest.resize(kMaxRulesFileBytes, ' ');
  write_file(at("largest.json"), largest);
  EXPECT_EQ(import_rules_cmd(at("largest.json"), false), 0);
  write_file(at("most.json"), rules_text(db::kMaxRulesInFile, no_edit));
  // All 1000 rules are copies of one sample, and the count shows that equal rules are not merged.
  EXPECT_EQ(import_rules_cmd(at("most.json"), true), static_cast<int64_t>(db::kMaxRulesInFile));
}

TEST_F(RulesFile, ImportReadsOnlyRegularFiles) {
  // Nothing writes to this pipe, so an import that opened it in the ordinary blocking way would
  // wait here.
  ASSERT_EQ(::mkfifo(at("rules.json").c_str(), 0600), 0);
  fs::create_directory(at("folder.json"));
  EXPECT_EQ(import_rules_cmd(at("rules.json"), true).error(), "not a regular file (a named pipe)");
  EXPECT_EQ(import_rules_cmd(at("folder.json"), true).error(), "not a regular file (a folder)");
  // Both imports asked to replace the rules, so the seven defaults still being there shows that
  // nothing was cleared first.
  EXPECT_EQ(db::get_rules()->size(), 7u);
}

}  // namespace
}  // namespace commands
