#include <sys/stat.h>
#include <sys/sysmacros.h>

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
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", at("null"));
  fs::create_symlink(at("missing"), at("dangling"));
  const bool device = ::mknod(at("device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  ASSERT_TRUE(export_rules_cmd(at("new.json")));
  EXPECT_EQ(read_file(at("new.json")), exported_);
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
  db::Rule blank = testing_support::sample_rule(" ");
  EXPECT_EQ(add_rule_cmd(blank).error(), "Invalid parameter name: validation.name");
  db::Rule changed = db::get_rules()->at(0);
  changed.action = db::RuleAction::from_text("Move");
  EXPECT_EQ(update_rule_cmd(changed).error(), "Invalid parameter name: validation.action");

  db::Rule bad = testing_support::sample_rule("Bad");
  bad.extensions = {"tar.gz"};
  write_file(at("three.json"), db::rules_to_pretty_json({testing_support::sample_rule("X"),
                                                         testing_support::sample_rule("Y"), bad}));
  EXPECT_EQ(import_rules_cmd(at("three.json"), true).error(), "validation.extensions");
  EXPECT_EQ(db::rules_to_pretty_json(*db::get_rules()), exported_);
}

TEST_F(RulesFile, ImportReadsOnlyRegularFiles) {
  ASSERT_EQ(::mkfifo(at("rules.json").c_str(), 0600), 0);
  fs::create_directory(at("folder.json"));
  EXPECT_EQ(import_rules_cmd(at("rules.json"), true).error(), "not a regular file (a named pipe)");
  EXPECT_EQ(import_rules_cmd(at("folder.json"), true).error(), "not a regular file (a folder)");
  EXPECT_EQ(db::get_rules()->size(), 7u);
}

}  // namespace
}  // namespace commands
