/*
 * Holds names and rename patterns against two checks: safe_filename judges a single finished name,
 * and validate_template a pattern, whose refusals must carry the code validation.template.
 */
#include <gtest/gtest.h>

#include "operations/operations.h"

namespace operations {
namespace {

TEST(SafeFilename, RefusesWhatNoDesktopCanStoreOrOpen) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The limit is 240 bytes, whatever the number of characters. A device name is refused in upper
  // or lower case and also before the first of several dots, as in Con.tar.gz; x.con and con1
  // pass.
  const Case cases[] = {
      {"report.pdf", true},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {std::string(238, 'a') + "\xC3\xA9", true},   // 239 characters, 240 bytes
      {std::string(239, 'a') + "\xC3\xA9", false},  // 240 characters, 241 bytes
      {"", false},
      {"name.", false},
      {"name ", false},
      {"a\tb", false},
      {"a\xC2\x85"
       "b",
       false},  // U+0085
      {"a:b", false},
      {"a/b", false},
      {"a?b", false},
      {"NUL.txt", false},
      {"con.txt", false},
      {"Con.tar.gz", false},
      {"nul", false},
      {"com1", false},
      {"LPT9.log", false},
      {"COM0", true},
      {"x.con", true},
      {"con1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename(c.name), c.safe) << c.name;
}

TEST(RenameTemplate, PlaceholdersOnlyAndASafeSample) {
  for (const char* good : {"{stem}.{extension}", "{year}-{month}-{day} {filename}", "fixed.txt"}) {
    EXPECT_TRUE(validate_template(good).has_value()) << good;
  }
  // CON and "name." are well-formed patterns, refused because the name they give would be unsafe.
  for (const char* bad : {"{stem}/{day}", "{size}", "", "{stem", "name.", "CON"}) {
    const auto valid = validate_template(bad);
    ASSERT_FALSE(valid.has_value()) << bad;
    EXPECT_EQ(valid.error(), "validation.template");
  }
}

}  // namespace
}  // namespace operations
