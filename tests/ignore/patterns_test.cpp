#include <gtest/gtest.h>

#include "ignore/ignore.h"

namespace ignore {
namespace {

TEST(IsIgnored, EachPatternForm) {
  struct Case {
    std::string pattern;
    std::string name;
    bool ignored;
  };
  const Case cases[] = {
      // Exact form: ASCII case folding only.
      {"Thumbs.db", "THUMBS.DB", true},
      {"Thumbs.db", "Thumbs.db.bak", false},
      {"\xC3\x84rger.txt", "\xC3\xA4rger.txt", false},
      // Wildcard form: case-sensitive, first occurrence only.
      {"*.tmp", "a.tmp", true},
      {"*.tmp", "a.TMP", false},
      {"*.txt", "a.txt.txt", false},
      {"report*", "report-2024.pdf", true},
      {"report*", "my report.pdf", false},
      {"*copy*", "my-copy-2.odt", true},
      {"*", "anything at all", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXcYb", false},
      {"a**c", "abc", true},
      // Folder form: "*" is an ordinary character there.
      {"photos/", "Photos", true},
      {"photos/", "photos.zip", false},
      {"*/", "*", true},
      {"*/", "x", false},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ignored(c.name, {c.pattern}), c.ignored) << c.pattern << " / " << c.name;
    EXPECT_EQ(IgnoreList({c.pattern}).lists(c.name), c.ignored) << c.pattern << " / " << c.name;
  }
  // In one list (the catch-all "*" left out), each form still counts by its own rule.
  Patterns all;
  for (const auto& c : cases) {
    if (c.pattern != "*") all.push_back(c.pattern);
  }
  const IgnoreList list(all);
  for (const auto& c : cases) EXPECT_EQ(list.lists(c.name), is_ignored(c.name, all)) << c.name;
  EXPECT_FALSE(list.lists("unlisted.pdf"));
}

TEST(IsIgnored, AnyPatternOfTheListDecides) {
  EXPECT_TRUE(is_ignored("b.pdf", {"a.pdf", "*.pdf"}));
  EXPECT_FALSE(is_ignored("b.pdf", {"a.pdf", "*.txt"}));
  EXPECT_FALSE(is_ignored("b.pdf", {}));
}

}  // namespace
}  // namespace ignore
