#include <limits>

#include <gtest/gtest.h>

#include "operations/operations.h"
#include "support/json_texts.h"

namespace operations {
namespace {

// A preview written straight into a text is byte for byte the tree's text: every field,
// the nulls, every kind of text the JSON library escapes or replaces, and no entries.
TEST(PreviewWriter, APreviewWrittenStraightIsTheTreesText) {
  const std::vector<std::string> texts = testing_support::json_text_cases();
  std::vector<Preview> previews = {Preview{}};
  Preview many{"1765958400000000-77-0", {PreviewEntry{}}};
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string& text = texts[k];
    PreviewEntry entry;
    entry.id = text;
    entry.source = "/home/u/" + text;
    if (k % 2 == 0) entry.destination = text;
    entry.rule = "rule " + text;
    entry.action = k % 3 == 0 ? db::RuleAction::from_text(text) : db::RuleAction("move");
    entry.size = k % 4 == 3 ? std::numeric_limits<uint64_t>::max() : k * 1'000'003;
    entry.warning = k % 2 == 1;
    if (k % 3 != 1) entry.error = text;
    many.entries.push_back(entry);
    previews.push_back(Preview{text, {entry}});
  }
  previews.push_back(many);

  for (const Preview& preview : previews) {
    std::string written = "[";  // appended, never replacing what the text held
    append_compact_json(written, preview);
    EXPECT_EQ(written, "[" + db::compact_text(to_json(preview)))
        << db::compact_text(to_json(preview));
  }
}

}  // namespace
}  // namespace operations
