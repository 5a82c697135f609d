// Rule validation: whether a rule may be stored or used, answered with a message code,
// and the bound on the size of its texts.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "operations/operations.h"
#include "rules/rules.h"

namespace rules {
namespace {

bool valid_extension(const std::string& extension) {
  if (extension == "*") return true;
  // ASCII, as nearly every extension is, is told apart without ICU: its only letters and
  // digits are A-Z, a-z and 0-9.
  const auto ascii_allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  if (common::is_ascii(extension)) {
    return std::ranges::all_of(extension, ascii_allowed);
  }
  for (const char32_t c : common::code_points(extension)) {
    if (c != U'-' && c != U'_' && !common::is_alphanumeric(c)) return false;
  }
  return true;
}

// A ".." component anywhere in the destination, read as a path.
bool has_parent_component(std::string_view destination) {
  size_t start = 0;
  while (start <= destination.size()) {
    size_t slash = destination.find('/', start);
    if (slash == std::string_view::npos) slash = destination.size();
    if (destination.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The system ends a path or a name at a NUL: "a\0b" would name "a".
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

common::Status check_rule_size(const db::Rule& rule) {
  size_t extensions = 0;
  for (const std::string& entry : rule.extensions) extensions += entry.size();
  const auto size_of = [](const std::optional<std::string>& text) {
    return text ? text->size() : 0;
  };
  const std::pair<std::string_view, size_t> texts[] = {
      {"name", rule.name.size()},
      {"extensions", extensions},
      {"pattern", size_of(rule.pattern)},
      {"destination", rule.destination.size()},
      {"action", rule.action.text().size()},
      {"notification message", size_of(rule.notification_message)},
      {"extension mappings", rule.extension_mappings.size()},
      {"rename template", rule.options.rename_template.size()},
      {"modified-after date", size_of(rule.options.modified_after)},
      {"modified-before date", size_of(rule.options.modified_before)},
  };
  for (const auto& [what, bytes] : texts) {
    if (bytes > kMaxRuleTextBytes) {
      return common::fail(fmt::format("A rule's {} may hold at most {} bytes; this one holds {}",
                                      what, kMaxRuleTextBytes, bytes));
    }
  }
  return {};
}

common::Status validate_rule(const db::Rule& rule) {
  if (common::trim_white_space(rule.name).empty()) return common::fail("validation.name");

  const auto extensions = db::normalize_extensions(rule.extensions);
  if (extensions.empty()) return common::fail("validation.extensions");
  for (const std::string& extension : extensions) {
    if (!valid_extension(extension)) return common::fail("validation.extensions");
  }
  if (holds_nul(rule.extension_mappings)) return common::fail("validation.extensions");

  if (rule.pattern && !compiled_pattern(*rule.pattern)) return common::fail("validation.pattern");

  // Exactly one of the words, case and all.
  if (!rule.action.is_known()) return common::fail("validation.action");
  const db::RuleAction::Kind action = rule.action.kind();
  if (holds_nul(rule.destination)) return common::fail("validation.destination");
  if (action == db::RuleAction::kMove && (common::trim_white_space(rule.destination).empty() ||
                                          has_parent_component(rule.destination))) {
    return common::fail("validation.destination");
  }

  const db::RuleOptions& options = rule.options;
  if (options.min_size && options.max_size && *options.max_size < *options.min_size) {
    return common::fail("validation.size");
  }
  for (const auto& date : {options.modified_after, options.modified_before}) {
    if (date && !parse_iso_date(*date)) return common::fail("validation.date");
  }
  // Plain byte order: for zero-padded dates this is date order.
  if (options.modified_after && options.modified_before &&
      *options.modified_after > *options.modified_before) {
    return common::fail("validation.date");
  }

  if (holds_nul(options.rename_template)) return common::fail("validation.template");
  if (action == db::RuleAction::kRename) {
    return operations::validate_template(options.rename_template);
  }
  return {};
}

}  // namespace rules
