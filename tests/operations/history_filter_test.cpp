/*
 * Checks the two readers of a HistoryFilter, one for parsed JSON and one for raw text. Both must
 * accept the same input and give the same filter. When they refuse, the text reader adds the line
 * and column to the same message.
 */
#include <string>

#include <gtest/gtest.h>

#include "operations/operations.h"

namespace operations {
namespace {

using common::Json;

// The reader's refusal, or a note that it accepted the input.
std::string refusal(const common::Result<HistoryFilter>& read) {
  return read ? "accepted" : read.error();
}

TEST(HistoryFilterReading, ObjectsAndArraysOfStrings) {
  struct Case {
    const char* text;
    HistoryFilter expected;
  };
  // Array entries fill the fields in the order query, rule, extension, from, to, run_id, and a
  // shorter array leaves the rest at their defaults. Unknown keys are skipped whatever their
  // value, so "other":null passes although null for a known key is an error.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"query":"a","rule":"b","extension":"c","from":"d","to":"e","run_id":"f"})",
       {"a", "b", "c", "d", "e", "f"}},
      {R"({"extension":".pdf","other":null,"app":1})", {.extension = ".pdf"}},
      {R"([])", {}},
      {R"(["a","b"])", {.query = "a", .rule = "b"}},
      {R"(["a","b","c","d","e","f"])", {"a", "b", "c", "d", "e", "f"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_filter_from_json(Json::parse(c.text)), c.expected) << c.text;
    EXPECT_EQ(history_filter_from_text(c.text), c.expected) << c.text;
  }
}

TEST(HistoryFilterReading, RefusesOtherKindsAndRepeatedKeys) {
  struct Case {
    const char* text;
    std::string value_error;  // of the parsed value
    std::string text_error;   // of the text, with the place where the value ends
  };
  // In {"query":null} the null fills columns 10 to 13, and the error names column 14. Columns
  // start again on each line, as the case with a line break shows.
  const Case cases[] = {
      {R"({"query":null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"rule":"x",
"from":7})",
       "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string at line 2 column 10"},
      {R"(["a",["b"]])", "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string at line 1 column 7"},
      {R"(["a","b","c","d","e","f","g"])",
       "invalid length 7, expected HistoryFilter with 0 to 6 values",
       "invalid length 7, expected HistoryFilter with 0 to 6 values at line 1 column 2"},
      {R"("query")", "invalid type: string \"query\", expected struct HistoryFilter",
       "invalid type: string \"query\", expected struct HistoryFilter at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(history_filter_from_json(Json::parse(c.text))), c.value_error);
    EXPECT_EQ(refusal(history_filter_from_text(c.text)), c.text_error);
  }
  // A repeated key is an error even when both values are strings; neither one wins. The second
  // "query" ends at column 20 and the error names 21, so it is refused before its value is read.
  EXPECT_EQ(refusal(history_filter_from_text(R"({"query":"a","query":"b"})")),
            "duplicate field `query` at line 1 column 21");
}

}  // namespace
}  // namespace operations
