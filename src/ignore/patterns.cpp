// Matching a file name against the patterns of an ignore file.
#include <algorithm>
#include <string>
#include <utility>

#include "ignore/ignore.h"

namespace ignore {
namespace {

// Two routes lead to the same answer. is_ignored tests a name against each pattern in turn through
// matches, while IgnoreList sorts its patterns once, into folded names and wildcard positions, and
// lists then queries those. Exact and folder forms ignore ASCII case; wildcard forms compare bytes
// as they are, so "*.TXT" does not match "a.txt".
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

bool equal_ascii_case_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return fold(x) == fold(y); });
}

// Each part after the first is taken at its first occurrence, without backtracking:
// "*.txt" therefore does not match "a.txt.txt".
bool matches_wildcard(std::string_view name, std::string_view pattern) {
  std::string_view remaining = name;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t star = pattern.find('*', start);
    const std::string_view part = pattern.substr(
        start, star == std::string_view::npos ? std::string_view::npos : star - start);
    if (first) {
      // The first part is anchored at the start of the name; for a pattern beginning with "*" it
      // is empty and passes.
      if (!remaining.starts_with(part)) return false;
      remaining.remove_prefix(part.size());
      first = false;
    } else if (!part.empty()) {
      const size_t at = remaining.find(part);
      if (at == std::string_view::npos) return false;
      remaining.remove_prefix(at + part.size());
    }
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  // Without a final "*", the last part must end the name: "a*b" on "axbc" leaves "c" and fails.
  return pattern.ends_with('*') || remaining.empty();
}

// The forms, in the order they are tried.
bool is_folder_form(std::string_view pattern) {
  return pattern.ends_with('/');
}
bool is_wildcard_form(std::string_view pattern) {
  return !is_folder_form(pattern) && pattern.find('*') != std::string_view::npos;
}
// The name that an exact or folder form stands for.
std::string_view named_by(std::string_view pattern) {
  // Takes off one slash only, so "a//" stands for "a/".
  return is_folder_form(pattern) ? pattern.substr(0, pattern.size() - 1) : pattern;
}

bool matches(std::string_view name, std::string_view pattern) {
  if (is_wildcard_form(pattern)) return matches_wildcard(name, pattern);
  return equal_ascii_case_folded(name, named_by(pattern));
}

}  // namespace

IgnoreList::IgnoreList(Patterns patterns) : patterns_(std::move(patterns)) {
  for (size_t at = 0; at < patterns_.size(); ++at) {
    if (is_wildcard_form(patterns_[at])) {
      // Keeps a position in patterns_, whose order must therefore stay as it is.
      wildcards_.push_back(at);
    } else {
      // "Src/" and "src" both become "src" here.
      folded_names_.insert(folded(named_by(patterns_[at])));
    }
  }
}

bool IgnoreList::lists(std::string_view name) const {
  // The emptiness test comes first to spare a folded copy of the name when only wildcards exist.
  if (!folded_names_.empty() && folded_names_.contains(folded(name))) return true;
  return std::ranges::any_of(wildcards_,
                             [&](size_t at) { return matches_wildcard(name, patterns_[at]); });
}

bool is_ignored(std::string_view name, const std::vector<std::string>& patterns) {
  return std::ranges::any_of(patterns,
                             [&](const std::string& pattern) { return matches(name, pattern); });
}

}  // namespace ignore
