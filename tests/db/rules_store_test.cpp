/*
 * Checks the rules table through the store's own functions: adding, updating, deleting, listing,
 * importing and filling in the built-in rules. Direct SQL serves to see what is really stored, to
 * put in values the functions would not write, and to make a statement fail. Two promises run
 * through the tests: a refused or failed write leaves the earlier rules as they were, and a
 * listing reflects the table as it stands when asked.
 */
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace db {
namespace {

using testing_support::sample_rule;
using RulesStore = testing_support::StoreTest;

// Reduces a listing to its names in the order given, so that one comparison checks both which
// rules are there and how they are sorted.
std::vector<std::string> names(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.name);
  return out;
}

TEST_F(RulesStore, AddNormalisesExtensionsAndIgnoresTheRecordsId) {
  Rule rule = sample_rule("Pics");
  // The id in the record has no say in an add: the new row gets 1, the first id of an empty table.
  rule.id = 42;
  rule.extensions = {".JPG", "Jpeg", "jpg"};
  rule.options.min_size = 10;
  auto id = add_rule(rule);
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, 1);
  // The list is kept as one text joined by commas, already in normal form; ".JPG" and "jpg" have
  // become one entry.
  EXPECT_EQ(query_column("SELECT extensions FROM rules"), std::vector<std::string>{"jpg,jpeg"});
  // Once one option is set, the whole object is stored, including the nulls and the default
  // template.
  EXPECT_EQ(query_column("SELECT options FROM rules"),
            std::vector<std::string>{
                R"({"min_size":10,"max_size":null,"modified_after":null,)"
                R"("modified_before":null,"rename_template":"{stem}.{extension}"})"});
  auto stored = get_rules();
  ASSERT_TRUE(stored.has_value());
  // These two fields are the only ones in which the stored rule may differ from the one that was
  // given.
  rule.id = 1;
  rule.extensions = {"jpg", "jpeg"};
  EXPECT_EQ(stored->at(0), rule);
}

// Validation is the rule commands' (commands/rule_commands_test.cpp): the store keeps a
// rule as it is given, an action of none of the words included, and reads it back so.
TEST_F(RulesStore, KeepsAnActionOfNoneOfTheWordsAsItsText) {
  Rule odd = sample_rule("Odd");
  odd.action = RuleAction::from_text("Move");
  ASSERT_TRUE(add_rule(odd).has_value());
  EXPECT_EQ(query_column("SELECT action FROM rules"), std::vector<std::string>{"Move"});
  const auto stored = get_rules();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at(0).action.text(), "Move");
  EXPECT_EQ(stored->at(0).action.kind(), RuleAction::kUnknown);
}

TEST_F(RulesStore, UpdateAndDeleteOfUnknownIdsChangeNothing) {
  ASSERT_TRUE(add_rule(sample_rule("A")).has_value());
  Rule changed = sample_rule("B");
  // An update without an id, or with one that no row has, succeeds without writing, so success
  // alone does not prove that a rule was changed.
  EXPECT_TRUE(update_rule(changed).has_value());  // no id
  changed.id = 99;
  EXPECT_TRUE(update_rule(changed).has_value());
  EXPECT_TRUE(delete_rule(99).has_value());
  EXPECT_EQ(names(*get_rules()), std::vector<std::string>{"A"});
  changed.id = 1;
  changed.pattern = "^x";
  ASSERT_TRUE(update_rule(changed).has_value());
  // The whole record is compared, so an update must write each field and not just the pattern.
  EXPECT_EQ(get_rules()->at(0), changed);
  ASSERT_TRUE(delete_rule(1).has_value());
  EXPECT_TRUE(get_rules()->empty());
}

TEST_F(RulesStore, ListsByPriorityThenId) {
  // The two rules of priority 5 are told apart by id, so the one added first is listed first.
  for (const auto& [name, priority] : std::vector<std::pair<std::string, int>>{
           {"late", 50}, {"first", 1}, {"tie-a", 5}, {"tie-b", 5}}) {
    ASSERT_TRUE(add_rule(sample_rule(name, priority)).has_value());
  }
  EXPECT_EQ(names(*get_rules()), (std::vector<std::string>{"first", "tie-a", "tie-b", "late"}));
}

TEST_F(RulesStore, ImportAppendsReplacesAndIsAllOrNothing) {
  ASSERT_TRUE(add_rule(sample_rule("Old")).has_value());
  // The result is the number of rules imported, not the number now in the table.
  EXPECT_EQ(import_rules({sample_rule("New1"), sample_rule("New2")}, false), 2);
  EXPECT_EQ(names(*get_rules()), (std::vector<std::string>{"Old", "New1", "New2"}));

  EXPECT_EQ(import_rules({sample_rule("Only")}, true), 1);
  EXPECT_EQ(names(*get_rules()), std::vector<std::string>{"Only"});
  // "Old", "New1" and "New2" had the ids 1 to 3, and the replacing import must go on past them
  // although it deleted those rows.
  EXPECT_GT(*get_rules()->at(0).id, 3);  // ids are never reused
  // Replacing with an empty list is a valid import, and it clears the table.
  EXPECT_EQ(import_rules({}, true), 0);
  EXPECT_TRUE(get_rules()->empty());
}

// The bound of a rules file holds for the store as a whole: many imports or adds cannot
// pass it, and a refused one changes nothing.
TEST_F(RulesStore, NoWriteKeepsMoreThanTheMostRules) {
  // One short of the bound, so that the single add after it lands exactly on 1000 and must still
  // be accepted.
  const std::vector<Rule> most(kMaxRules - 1, sample_rule("Imported"));
  ASSERT_EQ(import_rules(most, false), static_cast<int64_t>(kMaxRules - 1));
  ASSERT_TRUE(add_rule(sample_rule("Last")).has_value());

  EXPECT_EQ(add_rule(sample_rule("One more")).error(),
            "At most 1000 rules can be kept: 1000 are kept and 1 more would pass that");
  EXPECT_EQ(import_rules({sample_rule("New1"), sample_rule("New2")}, false).error(),
            "At most 1000 rules can be kept: 1000 are kept and 2 more would pass that");
  const auto kept = get_rules();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), kMaxRules);
  // The last rule is the one added before the refusals, so neither "One more" nor part of the
  // refused pair was kept.
  EXPECT_EQ(kept->back().name, "Last");

  // Replacing counts from none, and a rule deleted makes room for one.
  EXPECT_EQ(import_rules(most, true), static_cast<int64_t>(kMaxRules - 1));
  EXPECT_TRUE(add_rule(sample_rule("Last")).has_value());
  // Takes the store from 1000 down to 999, which leaves room for exactly one add.
  ASSERT_TRUE(delete_rule(*get_rules()->front().id).has_value());
  EXPECT_TRUE(add_rule(sample_rule("After a delete")).has_value());
}

// The listing is handed out again only while nothing was written since: every write,
// whichever road it takes, shows at the next listing, and what an open transaction
// wrote is never kept beyond it.
TEST_F(RulesStore, AListingShowsEveryWriteBeforeIt) {
  using Names = std::vector<std::string>;
  ASSERT_TRUE(add_rule(sample_rule("A")).has_value());
  EXPECT_EQ(names(*get_rules()), Names{"A"});
  // A REPLACE conflict removes the row it replaces.
  exec_sql(
      "INSERT OR REPLACE INTO rules (id, name, extensions, destination) "
      "SELECT id, 'B', 'pdf', 'x' FROM rules");
  EXPECT_EQ(names(*get_rules()), Names{"B"});
  // A delete of every row truncates the table.
  exec_sql("DELETE FROM rules");
  // SQLite calls no update hook for rows removed by truncation, so a kept listing that relied on
  // such a hook alone would still show "B" here.
  EXPECT_EQ(names(*get_rules()), Names{});

  // A second connection writes to the same database file, so the change does not pass through the
  // store's connection at all.
  sqlite3* other = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((data_dir_ / "tarnu.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(other,
                         "INSERT INTO rules (name, extensions, destination) VALUES ('C', 'pdf', "
                         "'x')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(names(*get_rules()), Names{"C"});

  exec_sql(
      "BEGIN IMMEDIATE; INSERT INTO rules (name, extensions, destination) VALUES ('D', "
      "'pdf', 'x')");
  // The transaction is still open, and its own connection already sees "D". Were this listing
  // kept, it would still show "D" after the rollback.
  EXPECT_EQ(names(*get_rules()), (Names{"C", "D"}));
  exec_sql("ROLLBACK");
  EXPECT_EQ(names(*get_rules()), Names{"C"});
}

TEST_F(RulesStore, FailedImportStatementRollsBackTheDelete) {
  ASSERT_TRUE(add_rule(sample_rule("Old")).has_value());
  // A trigger that refuses one insert makes the transaction fail half-way.
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON rules WHEN NEW.name='Boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The import deletes "Old" and inserts "Fine" before "Boom" is refused. RAISE(ABORT) undoes just
  // the failing statement, so the rest comes back only because the import rolls back its whole
  // transaction.
  auto imported = import_rules({sample_rule("Fine"), sample_rule("Boom")}, true);
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error(), "refused");
  EXPECT_EQ(names(*get_rules()), std::vector<std::string>{"Old"});
}

TEST_F(RulesStore, BuiltInRulesOnlyIntoAnEmptyTable) {
  ASSERT_TRUE(insert_default_rules().has_value());
  // The second call finds rules in the table and must add nothing, yet still report success.
  ASSERT_TRUE(insert_default_rules().has_value());
  auto rules = get_rules();
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(names(*rules), (std::vector<std::string>{"Images", "Documents", "Archives",
                                                     "Installers", "Music", "Videos", "Others"}));
  EXPECT_EQ(query_column("SELECT extensions FROM rules ORDER BY id"),
            (std::vector<std::string>{"jpg,jpeg,png,gif,webp,bmp,svg,ico,heic,heif",
                                      "pdf,doc,docx,xls,xlsx,ppt,pptx,txt,rtf,odt",
                                      "zip,rar,7z,tar,gz,bz2,xz", "exe,msi,msix,appx",
                                      "mp3,wav,flac,aac,ogg,wma,m4a",
                                      "mp4,avi,mkv,mov,wmv,flv,webm", "*"}));
  // The built-in rows hold the short text "{}" and not the full object that add_rule writes; both
  // read as the default options.
  EXPECT_EQ(query_column("SELECT options FROM rules WHERE name='Others'"),
            std::vector<std::string>{"{}"});
  const Rule& others = rules->back();
  // The catch-all with the extension "*" has the priority 99 and is listed after the more specific
  // rules.
  EXPECT_EQ(others.priority, 99);
  EXPECT_EQ(others.destination, "Others");
  EXPECT_EQ(others.action.text(), "move");
  EXPECT_EQ(others.folder_id, 0);
  EXPECT_EQ(others.options, RuleOptions{});
}

TEST_F(RulesStore, UserRulesKeepTheBuiltInsOut) {
  // A single rule of any name is enough: the test is whether the table is empty, not whether a
  // built-in rule is missing.
  ASSERT_TRUE(add_rule(sample_rule("Mine")).has_value());
  ASSERT_TRUE(insert_default_rules().has_value());
  EXPECT_EQ(names(*get_rules()), std::vector<std::string>{"Mine"});
}

TEST_F(RulesStore, UnreadableRowsFailTheListingButCanBeDeleted) {
  ASSERT_TRUE(add_rule(sample_rule("A")).has_value());
  // One unreadable row fails the whole listing and is not skipped. The message gives the position
  // of the column, counted from 0.
  exec_sql("UPDATE rules SET options='not json'");
  auto listed = get_rules();
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error(),
              testing::StartsWith("Conversion error from type Text at index: 12, "));
  // Deleting goes by id and does not need the row to be readable, which leaves a way out of the
  // failed listing.
  ASSERT_TRUE(delete_rule(1).has_value());
  EXPECT_TRUE(get_rules()->empty());

  ASSERT_TRUE(add_rule(sample_rule("B")).has_value());
  // 4294967296 is 2 to the power of 32. SQLite stores it, but cut down to 32 bits it would become
  // 0, so it must be refused.
  exec_sql("UPDATE rules SET priority=4294967296");
  EXPECT_EQ(get_rules().error(), "Integer 4294967296 out of range at index 2");
}

}  // namespace
}  // namespace db
