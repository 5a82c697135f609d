/*
 * Pins how rules, settings, schedules, log records and their word types are read from JSON and
 * written to it. Reading starts either from a parsed tree or, for a list of rules or a set of
 * options, from raw text; errors from the rules text also name the line. Writing is compared as
 * exact text, so key order, nulls and number forms are part of what is fixed. Some tests close the
 * circle: what was written is read back and must equal the record it came from.
 */
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "support/json_texts.h"

namespace db {
namespace {

using common::Json;
using testing::HasSubstr;

// The members of a rule without braces and without folder_id, so that a case can leave folder_id
// out and see the rule refused, or add it along with others.
constexpr const char* kRuleBase =
    R"("name":"Docs","priority":2,"enabled":true,"extensions":["pdf"],"destination":"D","action":"move")";

// extra_members is raw JSON text placed after the base members. The comma is added only when
// something follows, since JSON allows none before the closing brace.
Json rule_object(const std::string& extra_members) {
  return Json::parse("{" + std::string(kRuleBase) + (extra_members.empty() ? "" : ",") +
                     extra_members + "}");
}

// Each word keeps the text it came with, in the store and on the wire; a text that is
// none of the words gets its word's one decided kind.
template <class Word>
void expect_word(std::string_view text, typename Word::Kind kind, bool known) {
  const Word word = Word::from_text(text);
  EXPECT_EQ(word.kind(), kind) << text;
  // Being known is checked apart from the kind, because an unknown text can share its kind with a
  // real word: "imported" reads as kLegacy just as "legacy" does.
  EXPECT_EQ(word.is_known(), known) << text;
  EXPECT_EQ(word.text(), text);
  EXPECT_EQ(Json(word), Json(text));
}

TEST(Words, KeepTheirTextAndReadUnknownTextsAsOneKind) {
  expect_word<FolderMode>("suggest", FolderMode::kSuggest, true);
  // Words are matched by exact case, so "Silent" is unknown and falls back to the paused kind, as
  // the empty text does.
  expect_word<FolderMode>("Silent", FolderMode::kPaused, false);
  expect_word<FolderMode>("", FolderMode::kPaused, false);
  expect_word<RuleAction>("rename", RuleAction::kRename, true);
  expect_word<RuleAction>("Move", RuleAction::kUnknown, false);
  expect_word<RunTrigger>("legacy", RunTrigger::kLegacy, true);
  expect_word<RunTrigger>("imported", RunTrigger::kLegacy, false);
  // An unknown text is not the word it reads as.
  EXPECT_NE(FolderMode::from_text("Silent"), FolderMode("paused"));
  // The fallback decides behaviour too: a misspelt mode does not organize without asking, and an
  // unknown trigger does not count as the user's choice.
  EXPECT_FALSE(FolderMode::from_text("Silent").organizes_without_asking());
  EXPECT_FALSE(RunTrigger::from_text("imported").chosen_by_user());

  Json unknown = rule_object(R"("folder_id":0)");
  // An unknown action does not make the rule unreadable, and writing the rule gives the same text
  // back.
  unknown["action"] = "Move";
  auto rule = rule_from_json(unknown);
  ASSERT_TRUE(rule.has_value()) << rule.error();
  EXPECT_EQ(to_json(*rule)["action"], "Move");
}

TEST(RuleJson, ReadsDefaultsAndOptionalKeys) {
  auto rule = rule_from_json(rule_object(R"("folder_id":0)"));
  ASSERT_TRUE(rule.has_value()) << rule.error();
  EXPECT_FALSE(rule->id.has_value());
  EXPECT_FALSE(rule->pattern.has_value());
  EXPECT_FALSE(rule->notification_message.has_value());
  EXPECT_FALSE(rule->normalize_extensions);
  EXPECT_EQ(rule->extension_mappings, "jpeg:jpg");
  EXPECT_EQ(rule->options, RuleOptions{});
  EXPECT_EQ(rule->options.rename_template, "{stem}.{extension}");

  // Null means absent for id, pattern and notification_message, an empty options object means the
  // defaults, and the unknown key "x" is ignored. The result therefore equals the rule read
  // without any of them.
  auto with_nulls = rule_from_json(rule_object(
      R"("folder_id":0,"id":null,"pattern":null,"notification_message":null,"options":{},"x":[1])"));
  ASSERT_TRUE(with_nulls.has_value()) << with_nulls.error();
  EXPECT_EQ(*with_nulls, *rule);
}

TEST(OptionsText, AnEmptyObjectInAnySpellingReadsAsTheDefaults) {
  // The empty array passes as well, as the array form of options with every element left off.
  for (const char* text : {"{}", "{ }", " {}\n", "[]"}) {
    const auto options = options_from_text(text);
    ASSERT_TRUE(options.has_value()) << text << ": " << options.error();
    EXPECT_EQ(*options, RuleOptions{}) << text;
  }
  EXPECT_EQ(options_from_text(R"({"min_size":5})")->min_size, 5u);
  // Text left over after a complete object is refused, and null does not stand for the defaults.
  EXPECT_FALSE(options_from_text("{}}").has_value());
  EXPECT_FALSE(options_from_text("null").has_value());
}

TEST(RuleJson, RefusesWrongKindsAndMissingKeys) {
  struct Case {
    std::string json;
    std::string error_part;
  };
  // options, normalize_extensions and extension_mappings may be left out but not be null, unlike
  // pattern or id. The priority 2147483648 is one more than a signed 32-bit integer holds, and 1.0
  // is refused for folder_id although its value is whole. An array of 14 elements has one more
  // than a rule has fields.
  const Case cases[] = {
      {"{" + std::string(kRuleBase) + "}", "missing field `folder_id`"},
      {R"({"enabled":true,"extensions":[],"destination":"","action":"move","folder_id":0})",
       "missing field `name`"},
      {rule_object(R"("folder_id":0,"options":null)").dump(), "expected struct RuleOptions"},
      {rule_object(R"("folder_id":0,"normalize_extensions":null)").dump(), "expected a boolean"},
      {rule_object(R"("folder_id":0,"extension_mappings":null)").dump(), "expected a string"},
      {rule_object(R"("folder_id":0,"options":{"min_size":-1})").dump(), "integer `-1`"},
      {rule_object(R"("folder_id":0,"options":{"rename_template":null})").dump(),
       "expected a string"},
      {rule_object(R"("folder_id":1.0)").dump(), "floating point"},
      {R"({"name":"a","priority":2147483648,"enabled":true,"extensions":[],"destination":"","action":"move","folder_id":0})",
       "integer `2147483648`"},
      {R"({"name":"a","priority":1.5,"enabled":true,"extensions":[],"destination":"","action":"move","folder_id":0})",
       "floating point"},
      {R"({"name":"a","priority":"1","enabled":true,"extensions":[],"destination":"","action":"move","folder_id":0})",
       "string \"1\""},
      {R"({"name":"a","priority":1,"enabled":1,"extensions":[],"destination":"","action":"move","folder_id":0})",
       "expected a boolean"},
      {R"(["n",1,true,["pdf"],null,"D","move"])", "invalid length 7"},
      {R"([null,"n",1,true,["pdf"],null,"D","move",0,null,false,"jpeg:jpg",{},1])",
       "invalid length 14"},
      {R"("text")", "expected struct Rule"},
  };
  for (const auto& c : cases) {
    auto rule = rule_from_json(Json::parse(c.json));
    ASSERT_FALSE(rule.has_value()) << c.json;
    // Just the telling part of the message is compared, so wording around it can change without
    // breaking the cases.
    EXPECT_THAT(rule.error(), HasSubstr(c.error_part)) << c.json;
  }
}

TEST(RuleJson, ArrayFormTakesTheLastFourAsDefaults) {
  // Nine elements are the fewest accepted: id, name, priority, enabled, extensions, pattern,
  // destination, action and folder_id, in that order. The fields after them take their defaults.
  auto nine = rule_from_json(Json::parse(R"([null,"n",1,true,["pdf"],null,"D","move",0])"));
  ASSERT_TRUE(nine.has_value()) << nine.error();
  EXPECT_EQ(nine->name, "n");
  EXPECT_EQ(nine->extension_mappings, "jpeg:jpg");
  EXPECT_EQ(nine->options, RuleOptions{});
  // All 13 fields are given here, and the options are an array too: 5 is min_size, three nulls
  // follow for max_size and the two dates, and "{stem}" is the rename template.
  auto thirteen = rule_from_json(Json::parse(
      R"([7,"n",1,true,["pdf"],"x","D","rename",3,"msg",true,"tif:tiff",[5,null,null,null,"{stem}"]])"));
  ASSERT_TRUE(thirteen.has_value()) << thirteen.error();
  EXPECT_EQ(thirteen->id, 7);
  EXPECT_EQ(thirteen->options.min_size, 5u);
  EXPECT_EQ(thirteen->options.rename_template, "{stem}");
  // Eight elements stop short of folder_id and the 14 below go one past the options; both are
  // refused.
  EXPECT_FALSE(rule_from_json(Json::parse(R"([null,"n",1,true,["pdf"],null,"D","move"])")));
  EXPECT_FALSE(rule_from_json(
      Json::parse(R"([null,"n",1,true,["pdf"],null,"D","move",0,null,false,"",{},0])")));
}

TEST(SettingsJson, RequiredKeysAndOptionalTimes) {
  const std::string full =
      R"({"id":1,"language":"en","theme":"dark","telemetry_enabled":false,"first_run":false,)"
      R"("autostart":true,"grace_period_seconds":60,"lock_check_enabled":true,)"
      R"("auto_update_enabled":false,"schedule_enabled":true,"schedule_times_per_day":2})";
  auto settings = settings_from_json(Json::parse(full));
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->theme, "dark");
  // The text above names no times at all, and a missing time reads as absent.
  EXPECT_FALSE(settings->schedule_time_1.has_value());

  Json without_theme = Json::parse(full);
  without_theme.erase("theme");
  // The id is removed as well, yet the error is about the theme: a record without an id can be
  // read.
  without_theme.erase("id");
  EXPECT_THAT(settings_from_json(without_theme).error(), HasSubstr("missing field `theme`"));

  EXPECT_THAT(schedule_from_json(Json::parse(R"({"schedule_enabled":true})")).error(),
              HasSubstr("missing field `schedule_times_per_day`"));
  auto schedule = schedule_from_json(Json::parse(R"([true,3,"08:00",null,null,null])"));
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule->schedule_time_1, "08:00");
  // In array form a time may be null but not left off, so three elements are refused where six
  // were accepted.
  EXPECT_FALSE(schedule_from_json(Json::parse(R"([true,3,"08:00"])")));
}

TEST(RecordWriters, EveryKeyInFieldOrderWithNulls) {
  // Fields that are not set here, such as enabled, folder_id and the options, show their initial
  // values in the expected text.
  Rule rule;
  rule.name = "Images";
  rule.priority = 1;
  rule.extensions = {"jpg", "png"};
  rule.destination = "Images";
  rule.action = "move";
  EXPECT_EQ(
      to_compact_json(rule),
      R"({"id":null,"name":"Images","priority":1,"enabled":true,"extensions":["jpg","png"],)"
      R"("pattern":null,"destination":"Images","action":"move","folder_id":0,)"
      R"("notification_message":null,"normalize_extensions":false,"extension_mappings":"jpeg:jpg",)"
      R"("options":{"min_size":null,"max_size":null,"modified_after":null,"modified_before":null,)"
      R"("rename_template":"{stem}.{extension}"}})");
  EXPECT_EQ(
      to_compact_json(WatchedFolder{3, "/home/u/Downloads", true, "silent", false}),
      R"({"id":3,"path":"/home/u/Downloads","enabled":true,"mode":"silent","only_new":false})");

  ActionLog log;
  // Nine hours after midnight on 1 May 2024 is written in UTC with a final Z, and without a
  // fraction because the second is whole.
  log.timestamp = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{9};
  log.source_path = "/a/b.pdf";
  log.action = "delete";
  log.file_name = "b.pdf";
  log.file_type = "Docs";
  log.trigger = "manual";
  log.file_extension = "pdf";
  // The largest unsigned 64-bit value must come out digit for digit: as a signed number it would
  // be -1, and as a double it would be rounded.
  log.file_size = 18446744073709551615ull;
  EXPECT_EQ(to_compact_json(log),
            R"({"id":null,"timestamp":"2024-05-01T09:00:00Z","source_path":"/a/b.pdf",)"
            R"("destination_path":null,"action":"delete","file_name":"b.pdf","file_type":"Docs",)"
            R"("undone":false,"run_id":null,"trigger":"manual","file_extension":"pdf",)"
            R"("file_size":18446744073709551615,"fingerprint":null})");
  // The schedule belongs to these 15 keys: eleven single settings, of which two are about the
  // schedule, and the four times.
  EXPECT_EQ(to_json(AppSettings{}).size(), 15u);
  EXPECT_EQ(to_compact_json(ScheduleSettings{}),
            R"({"schedule_enabled":false,"schedule_times_per_day":1,"schedule_time_1":null,)"
            R"("schedule_time_2":null,"schedule_time_3":null,"schedule_time_4":null})");
}

// The log records written straight into a text are byte for byte the tree's text: every
// field, the nulls, and every kind of text the JSON library escapes or replaces.
TEST(RecordWriters, ALogRecordWrittenStraightIsTheTreesText) {
  const std::vector<std::string> texts = testing_support::json_text_cases();
  std::vector<ActionLog> logs;
  ActionLog empty;  // every optional null, every word the empty text
  logs.push_back(empty);
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    ActionLog log;
    // Ids alternate in sign, for example 2 and then -3, so that both forms of number are written.
    log.id = k % 2 == 0 ? static_cast<int64_t>(k) : -static_cast<int64_t>(k);
    // Each step adds a day less one second and one microsecond, so dates, times of day and
    // fractions all vary. For k = 1 this gives 23:59:59.000001 on 1 January 2025, while k = 0 has
    // no fraction.
    log.timestamp = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} +
                    std::chrono::seconds(k * 86'399) + std::chrono::nanoseconds(k * 1'000);
    log.source_path = "/home/u/" + text;
    log.destination_path = text;
    // Every third record carries the awkward text as its action, and the trigger does the same one
    // record later, so that known and unknown words both pass through the writer.
    log.action = k % 3 == 0 ? RuleAction::from_text(text) : RuleAction("move");
    log.file_name = text;
    log.file_type = "rule " + text;
    log.undone = k % 2 == 1;
    log.run_id = text;
    log.trigger = k % 3 == 1 ? RunTrigger::from_text(text) : RunTrigger("approved");
    log.file_extension = text;
    log.file_size = k * 1'000'003;
    log.fingerprint = text;
    logs.push_back(log);
  }
  ActionLog extremes;
  // The smallest id has no positive counterpart in 64 bits, so a writer that simply dropped the
  // sign and negated would overflow.
  extremes.id = std::numeric_limits<int64_t>::min();
  extremes.file_size = std::numeric_limits<uint64_t>::max();
  logs.push_back(extremes);
  extremes.id = std::numeric_limits<int64_t>::max();
  logs.push_back(extremes);

  for (const ActionLog& log : logs) {
    std::string written = "[";  // appended, never replacing what the text held
    append_compact_json(written, log);
    EXPECT_EQ(written, "[" + compact_text(to_json(log))) << compact_text(to_json(log));
  }
}

TEST(RulesExport, PrettyFormIsByteExactAndReadsBack) {
  // An empty list stays on one line, with no break between the brackets.
  EXPECT_EQ(rules_to_pretty_json({}), "[]");
  Rule rule;
  rule.id = 4;
  rule.name = "Docs";
  rule.priority = 2;
  rule.extensions = {"pdf"};
  rule.destination = "Documents";
  rule.action = "move";
  // The indent is two spaces a level, and even an array with a single element is spread over
  // lines. A change to any space or key order here changes the exported file.
  const std::string expected = R"([
  {
    "id": 4,
    "name": "Docs",
    "priority": 2,
    "enabled": true,
    "extensions": [
      "pdf"
    ],
    "pattern": null,
    "destination": "Documents",
    "action": "move",
    "folder_id": 0,
    "notification_message": null,
    "normalize_extensions": false,
    "extension_mappings": "jpeg:jpg",
    "options": {
      "min_size": null,
      "max_size": null,
      "modified_after": null,
      "modified_before": null,
      "rename_template": "{stem}.{extension}"
    }
  }
])";
  EXPECT_EQ(rules_to_pretty_json({rule}), expected);
  auto imported = rules_from_text(expected);
  ASSERT_TRUE(imported.has_value()) << imported.error();
  // The id is part of the exported text, so the rule read back equals the first one with its id of
  // 4.
  EXPECT_EQ(imported->at(0), rule);
}

TEST(RulesImport, TextReaderRefusals) {
  EXPECT_EQ(rules_from_text(" [ ] \n")->size(), 0u);
  EXPECT_THAT(rules_from_text(R"({"name":"x"})").error(), HasSubstr("expected a sequence"));
  // A second value after the list is refused, even though each of the two would be valid alone.
  EXPECT_THAT(rules_from_text("[] []").error(), HasSubstr("line 1"));
  const auto twice = rules_from_text(
      "[\n{\"name\":\"a\",\n\"name\":\"b\",\"priority\":1,\"enabled\":true,\"extensions\":[],"
      "\"destination\":\"\",\"action\":\"move\",\"folder_id\":0}]");
  EXPECT_THAT(twice.error(), HasSubstr("duplicate field `name` at line 3"));
  const auto wrong_kind = rules_from_text(
      "[\n  {\"name\":\"a\",\"priority\":\"1\",\"enabled\":true,\"extensions\":[],"
      "\"destination\":\"\",\"action\":\"move\",\"folder_id\":0}]");
  EXPECT_THAT(wrong_kind.error(), HasSubstr("string \"1\""));
  EXPECT_THAT(wrong_kind.error(), HasSubstr("line 2"));
}

TEST(NormalizeExtensions, SplitsTrimsStripsDotsLowerCasesAndDropsRepeats) {
  using List = std::vector<std::string>;
  struct Case {
    List entries;
    List normal;
  };
  // An entry is split at commas, then trimmed, then loses its leading dots. That order is why ".
  // jpg" keeps its inner space as " jpg", and why "..tar.gz" keeps the dot in the middle.
  // Lower-casing goes beyond ASCII (É becomes é), and the no-break space before "gif" is trimmed
  // like other white space. The first occurrence sets the place of a repeated entry.
  const Case cases[] = {
      {{".JPG", "jpeg"}, {"jpg", "jpeg"}},
      {{"a,b", "B"}, {"a", "b"}},
      {{"", " , "}, {}},
      {{"*"}, {"*"}},
      {{"..tar.gz"}, {"tar.gz"}},
      {{". jpg"}, {" jpg"}},
      {{" .JPG, png ,jpg,, "}, {"jpg", "png"}},
      {{"\xC3\x89XE"}, {"\xC3\xA9xe"}},
      {{"\tJPG\v,\fpng\r", "\xC2\xA0gif"}, {"jpg", "png", "gif"}},
      {{"jpg,jpg,JPG", "jpg"}, {"jpg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_extensions(c.entries), c.normal);
    // The membership test answers for that normal form without building it.
    for (const auto& normal : c.normal) {
      // "zzz" is in none of the lists, so a match on the second candidate must be enough.
      EXPECT_TRUE(normal_extensions_hold_any(c.entries, {"zzz", normal})) << normal;
    }
    // The candidates must already be in normal form: "JPG" and ".jpg" find nothing, even where the
    // entries themselves are spelled ".JPG", and the empty text never matches.
    EXPECT_FALSE(normal_extensions_hold_any(c.entries, {"zzz", "", "JPG", ".jpg"}));
  }
}

}  // namespace
}  // namespace db
