// Matching a file name against the patterns of an ignore file.
#include <algorithm>

#include "ignore/ignore.h"

namespace ignore {
namespace {

bool equal_ascii_case_folded(std::string_view a, std::string_view b) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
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
  return pattern.ends_with('*') || remaining.empty();
}

bool matches(std::string_view name, std::string_view pattern) {
  if (pattern.ends_with('/')) {
    return equal_ascii_case_folded(name, pattern.substr(0, pattern.size() - 1));
  }
  if (pattern.find('*') != std::string_view::npos) return matches_wildcard(name, pattern);
  return equal_ascii_case_folded(name, pattern);
}

}  // namespace

bool is_ignored(std::string_view name, const std::vector<std::string>& patterns) {
  return std::ranges::any_of(patterns,
                             [&](const std::string& pattern) { return matches(name, pattern); });
}

}  // namespace ignore
