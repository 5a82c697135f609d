// The access check of a page's calls, and the opener's URL scope.
#include <algorithm>

#include "shell/shell.h"

namespace shell {
namespace {

// Decides whether a page may run a command or open a URL; refuse_call and refuse_url return
// nothing for yes and the refusal text for no. In both, a deny match beats an allow match, and
// what matches neither is refused. Command grants compare the exact name, window label and
// context, while URLs go through the "*" patterns of the opener scope.
constexpr std::string_view kPluginPrefix = "plugin:";

bool any_entry_matches(
    const std::map<std::string, std::vector<run::GrantEntry>, std::less<>>& grant,
    std::string_view command, std::string_view window_label, run::ExecutionContext context) {
  const auto found = grant.find(command);
  if (found == grant.end()) return false;
  return std::ranges::any_of(found->second, [&](const run::GrantEntry& entry) {
    return entry.context == context &&
           std::ranges::find(entry.windows, window_label) != entry.windows.end();
  });
}

// "*" matches any run of characters, the empty one too, and every other character only
// itself. With "*" the only wildcard, going back to the last "*" on a mismatch is enough.
bool glob_matches(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = std::string_view::npos;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and tries the rest again. "a*c" on "abcc" first
      // fails at "b", then matches the first "c" with text left over, comes back here and ends on
      // the second "c".
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::ranges::any_of(
      patterns, [&](const std::string& pattern) { return glob_matches(pattern, text); });
}

}  // namespace

std::optional<std::string> refuse_call(const run::Permissions& permissions,
                                       std::string_view command, std::string_view window_label,
                                       run::ExecutionContext context) {
  const bool own_command = !command.starts_with(kPluginPrefix);
  // Only this combination passes without a grant: a plugin command, or any command from another
  // context, needs one even with the check switched off.
  if (own_command && context == run::ExecutionContext::kLocal && !permissions.own_command_check) {
    return std::nullopt;
  }
  if (!any_entry_matches(permissions.denied, command, window_label, context) &&
      any_entry_matches(permissions.allowed, command, window_label, context)) {
    return std::nullopt;
  }
  return "Command " + std::string(command) + " not allowed by ACL";
}

// "plugin:dialog|open" gives "open". The result is a view into the argument and must not outlive
// it.
std::string_view plugin_command_name(std::string_view full_command) {
  const auto bar = full_command.find('|');
  return bar == std::string_view::npos ? full_command : full_command.substr(bar + 1);
}

std::string plugin_not_found_text(std::string_view full_command) {
  return "Command " + std::string(plugin_command_name(full_command)) + " not found";
}

std::optional<std::string> refuse_url(const run::Permissions& permissions, std::string_view url) {
  const auto scope = permissions.global_scopes.find("opener");
  // Without an "opener" scope every URL is refused.
  if (scope != permissions.global_scopes.end() && !any_glob_matches(scope->second.deny, url) &&
      any_glob_matches(scope->second.allow, url)) {
    return std::nullopt;
  }
  return "Not allowed to open url " + std::string(url);
}

}  // namespace shell
