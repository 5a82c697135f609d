#include <gtest/gtest.h>

#include "rules/rules.h"
#include "support/store_fixture.h"

namespace rules {
namespace {

// The code validation answers for a rule changed by `edit`, or "" when it is valid.
template <class Edit>
std::string code_for(Edit edit) {
  db::Rule rule = testing_support::sample_rule();
  edit(rule);
  const auto valid = validate_rule(rule);
  return valid ? "" : valid.error();
}

TEST(RuleValidation, AnswersTheFirstFailingCheck) {
  using R = db::Rule&;
  EXPECT_EQ(code_for([](R) {}), "");
  EXPECT_EQ(code_for([](R r) {
              r.name = " \t";
              r.pattern = "(";
            }),
            "validation.name");
  EXPECT_EQ(code_for([](R r) { r.extensions = {}; }), "validation.extensions");
  EXPECT_EQ(code_for([](R r) { r.extensions = {" , "}; }), "validation.extensions");
  EXPECT_EQ(code_for([](R r) { r.extensions = {".JPG", "jpeg", "jpeg"}; }), "");
  EXPECT_EQ(code_for([](R r) {
              r.extensions = {"mp3", "7z", "tar_gz", "x-y", "\xC3\xA9t\xC3\xA9"};
            }),
            "");
  for (const char* bad : {"tar.gz", "*.jpg", "mp3!", "a b", "x+y", "a/b", "jp\x7F", "m~"}) {
    EXPECT_EQ(code_for([&](R r) { r.extensions = {bad}; }), "validation.extensions") << bad;
  }
  EXPECT_EQ(code_for([](R r) { r.extensions = {"*"}; }), "");
  EXPECT_EQ(code_for([](R r) { r.pattern = ""; }), "");
  EXPECT_EQ(code_for([](R r) { r.pattern = "(?i)^invoice"; }), "");
  for (const char* bad : {"(", "(\\w)\\1", "(?=x)"}) {
    EXPECT_EQ(code_for([&](R r) { r.pattern = bad; }), "validation.pattern") << bad;
  }
  EXPECT_EQ(code_for([](R r) { r.action = db::RuleAction::from_text("Move"); }),
            "validation.action");
  EXPECT_EQ(code_for([](R r) { r.destination = " "; }), "validation.destination");
  EXPECT_EQ(code_for([](R r) { r.destination = "../Sorted"; }), "validation.destination");
  EXPECT_EQ(code_for([](R r) { r.destination = "a/../b"; }), "validation.destination");
  EXPECT_EQ(code_for([](R r) { r.destination = "a..b"; }), "");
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
  EXPECT_EQ(code_for([](R r) {
              r.options.min_size = 100;
              r.options.max_size = 100;
            }),
            "");
  EXPECT_EQ(code_for([](R r) { r.options.modified_after = "2024-13-01"; }), "validation.date");
  EXPECT_EQ(code_for([](R r) { r.options.modified_before = "2023-02-29"; }), "validation.date");
  EXPECT_EQ(code_for([](R r) { r.options.modified_after = "2024-6-01"; }), "validation.date");
  EXPECT_EQ(code_for([](R r) {
              r.options.modified_after = "2024-06-01";
              r.options.modified_before = "2024-05-31";
            }),
            "validation.date");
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
  EXPECT_EQ(code_for([](R r) { r.options.rename_template = "{stem}/{day}"; }), "");
}

}  // namespace
}  // namespace rules
