/*
 * Checks the two tests a rule's texts have to pass: validate_rule, which answers a code for the
 * first thing wrong, and check_rule_size, which bounds the length of each text and answers a full
 * sentence. The cases start from a valid sample rule, change as little as possible and compare the
 * answer, so a failure points at the changed field. Many come in pairs, one just inside a limit
 * and one just outside it.
 */
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rules/rules.h"
#include "support/store_fixture.h"

namespace rules {
namespace {

// The code validation answers for a rule changed by `edit`, or "" when it is valid.
template <class Edit>
std::string code_for(Edit edit) {
  // A fresh sample for each call, so edits do not add up. It has to be valid as it stands, or the
  // codes would not belong to the edit; the first expectation below checks that.
  db::Rule rule = testing_support::sample_rule();
  edit(rule);
  const auto valid = validate_rule(rule);
  return valid ? "" : valid.error();
}

TEST(RuleValidation, AnswersTheFirstFailingCheck) {
  using R = db::Rule&;
  EXPECT_EQ(code_for([](R) {}), "");
  // Two faults at once: the blank name is reported and the broken pattern is not, which fixes the
  // order of the two checks.
  EXPECT_EQ(code_for([](R r) {
              r.name = " \t";
              r.pattern = "(";
            }),
            "validation.name");
  EXPECT_EQ(code_for([](R r) { r.extensions = {}; }), "validation.extensions");
  // A list entry of blanks and a comma leaves no extension behind, so it counts as an empty list.
  EXPECT_EQ(code_for([](R r) { r.extensions = {" , "}; }), "validation.extensions");
  // A leading dot, capitals and duplicates are accepted, not refused.
  EXPECT_EQ(code_for([](R r) { r.extensions = {".JPG", "jpeg", "jpeg"}; }), "");
  // Digits, an underscore, a hyphen and letters beyond ASCII (here in UTF-8) may be part of an
  // extension.
  EXPECT_EQ(code_for([](R r) {
              r.extensions = {"mp3", "7z", "tar_gz", "x-y", "\xC3\xA9t\xC3\xA9"};
            }),
            "");
  // A dot is refused inside an extension although one in front is fine, and a star is refused as
  // part of a longer text although "*" alone is valid.
  for (const char* bad : {"tar.gz", "*.jpg", "mp3!", "a b", "x+y", "a/b", "jp\x7F", "m~"}) {
    EXPECT_EQ(code_for([&](R r) { r.extensions = {bad}; }), "validation.extensions") << bad;
  }
  EXPECT_EQ(code_for([](R r) { r.extensions = {"*"}; }), "");
  EXPECT_EQ(code_for([](R r) { r.pattern = ""; }), "");
  EXPECT_EQ(code_for([](R r) { r.pattern = "(?i)^invoice"; }), "");
  // Besides the unbalanced bracket, back references and look-ahead are refused, although some
  // other regex engines accept them.
  for (const char* bad : {"(", "(\\w)\\1", "(?=x)"}) {
    EXPECT_EQ(code_for([&](R r) { r.pattern = bad; }), "validation.pattern") << bad;
  }
  // Action names are compared with their case: "Move" is not "move".
  EXPECT_EQ(code_for([](R r) { r.action = db::RuleAction::from_text("Move"); }),
            "validation.action");
  EXPECT_EQ(code_for([](R r) { r.destination = " "; }), "validation.destination");
  // ".." is refused as a whole path component, wherever it stands; in "a..b" the dots are just
  // part of a name.
  EXPECT_EQ(code_for([](R r) { r.destination = "../Sorted"; }), "validation.destination");
  EXPECT_EQ(code_for([](R r) { r.destination = "a/../b"; }), "validation.destination");
  EXPECT_EQ(code_for([](R r) { r.destination = "a..b"; }), "");
  // Renaming needs no destination, so an empty one passes here but not for the sample's own
  // action.
  EXPECT_EQ(code_for([](R r) {
              r.action = "rename";
              r.destination = "";
            }),
            "");
  EXPECT_EQ(code_for([](R r) {
              r.options.min_size = 10;
              r.options.max_size = 5;
            }),
            "validation.size");
  // Equal limits are valid; only a minimum above the maximum is refused.
  EXPECT_EQ(code_for([](R r) {
              r.options.min_size = 100;
              r.options.max_size = 100;
            }),
            "");
  // A date must exist and be written in full: there is no month 13, 2023 has no 29 February, and
  // "6" lacks its zero.
  EXPECT_EQ(code_for([](R r) { r.options.modified_after = "2024-13-01"; }), "validation.date");
  EXPECT_EQ(code_for([](R r) { r.options.modified_before = "2023-02-29"; }), "validation.date");
  EXPECT_EQ(code_for([](R r) { r.options.modified_after = "2024-6-01"; }), "validation.date");
  EXPECT_EQ(code_for([](R r) {
              r.options.modified_after = "2024-06-01";
              r.options.modified_before = "2024-05-31";
            }),
            "validation.date");
  // 2024 is a leap year, so the day exists, and a range that begins and ends on one day is
  // allowed.
  EXPECT_EQ(code_for([](R r) {
              r.options.modified_after = "2024-02-29";
              r.options.modified_before = "2024-02-29";
            }),
            "");
  EXPECT_EQ(code_for([](R r) {
              r.action = "rename";
              r.options.rename_template = "{stem}/{day}";
            }),
            "validation.template");
  // The template refused above passes here, because a slash in it matters only when the action is
  // "rename".
  EXPECT_EQ(code_for([](R r) { r.options.rename_template = "{stem}/{day}"; }), "");
}

// The system ends a path or a name at a NUL, so a text that becomes one may not hold
// it, whatever the action: "a\0b" would name "a".
TEST(RuleValidation, TextsThatBecomePathsOrNamesHoldNoNul) {
  using namespace std::string_literals;
  struct Case {
    std::string field;
    std::function<void(db::Rule&)> edit;
    std::string code;
  };
  // The sample's action ignores a slash in the template, yet a NUL there is refused all the same.
  const Case cases[] = {
      {"destination", [](db::Rule& r) { r.destination = "a\0b"s; }, "validation.destination"},
      {"destination, rename",
       [](db::Rule& r) {
         r.action = "rename";
         // One byte long, so this is not the empty destination that a rename may have.
         r.destination = "\0"s;
       },
       "validation.destination"},
      {"template", [](db::Rule& r) { r.options.rename_template = "{stem}\0.{extension}"s; },
       "validation.template"},
      {"mappings", [](db::Rule& r) { r.extension_mappings = "jpeg:jpg\0,tif:tiff"s; },
       "validation.extensions"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_for(c.edit), c.code) << c.field;
}

// A pattern is tested against every name for every file, so one that is long or compiles
// to a large program is refused; ordinary ones, Unicode classes included, pass.
TEST(RuleValidation, PatternsAreBoundedInTextAndCompiledSize) {
  struct Case {
    std::string pattern;
    bool valid;
  };
  // The last two patterns are short but large once compiled: a repetition is written out, so its
  // cost is the size of the class times the count. "[[:alpha:]]" is a small ASCII class and passes
  // with a count of 1000, while "." with the same count does not.
  const Case cases[] = {
      {"\\p{L}+", true},
      {"(?i)^[\\p{L}\\p{N}_]+$", true},
      {"[[:alpha:]]{1,1000}", true},
      {std::string(kMaxPatternBytes, 'a'), true},
      {std::string(kMaxPatternBytes + 1, 'a'), false},
      {std::string(20000, 'a'), false},
      {".{1,1000}", false},
      {"(?i)\\p{L}{1,200}", false},
  };
  // The message shows the first 40 characters only, as a pattern here can be 20000 long.
  for (const Case& c : cases) {
    EXPECT_EQ(code_for([&](db::Rule& r) { r.pattern = c.pattern; }),
              c.valid ? "" : "validation.pattern")
        << c.pattern.substr(0, 40);
  }
}

TEST(RuleSize, EveryTextOfARuleIsBounded) {
  // Filler without meaning, not even a date where one belongs: the size check looks at length
  // alone.
  const std::string longest(kMaxRuleTextBytes, 'x');
  const std::string too_long(kMaxRuleTextBytes + 1, 'x');
  struct Case {
    std::string field;
    std::function<void(db::Rule&, const std::string&)> set;
  };
  // The field names are part of the expected message, so they must match the wording of
  // check_rule_size.
  const Case cases[] = {
      {"name", [](db::Rule& r, const std::string& t) { r.name = t; }},
      {"extensions",
       [](db::Rule& r, const std::string& t) {
         // The entries count together: 4095 bytes plus "y" make 4096, which passes, and one byte
         // more makes 4097.
         r.extensions = {t.substr(1), "y"};
       }},
      {"pattern", [](db::Rule& r, const std::string& t) { r.pattern = t; }},
      {"destination", [](db::Rule& r, const std::string& t) { r.destination = t; }},
      {"action",
       [](db::Rule& r, const std::string& t) { r.action = db::RuleAction::from_text(t); }},
      {"notification message",
       [](db::Rule& r, const std::string& t) { r.notification_message = t; }},
      {"extension mappings", [](db::Rule& r, const std::string& t) { r.extension_mappings = t; }},
      {"rename template", [](db::Rule& r, const std::string& t) { r.options.rename_template = t; }},
      {"modified-after date",
       [](db::Rule& r, const std::string& t) { r.options.modified_after = t; }},
      {"modified-before date",
       [](db::Rule& r, const std::string& t) { r.options.modified_before = t; }},
  };
  for (const Case& c : cases) {
    db::Rule rule = testing_support::sample_rule();
    c.set(rule, longest);
    EXPECT_TRUE(check_rule_size(rule)) << c.field;
    // Overwrites the same field, so the rest of the rule is unchanged between the two checks.
    c.set(rule, too_long);
    // The numbers are written out, so this text has to follow any change of kMaxRuleTextBytes.
    EXPECT_EQ(check_rule_size(rule),
              common::fail(fmt::format(
                  "A rule's {} may hold at most 4096 bytes; this one holds 4097", c.field)));
  }
}

}  // namespace
}  // namespace rules
