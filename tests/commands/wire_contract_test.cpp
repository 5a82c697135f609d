// The names on the wire, as the page's list (ui/src/commands.ts) and the native tables
// give them: a command or an event that one side names and the other does not fails here.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "commands/commands.h"
#include "lib/app_handle.h"

namespace commands {
namespace {

using Names = std::set<std::string, std::less<>>;

// The shell serves these itself, without the command table.
constexpr std::string_view kPluginPrefix = "plugin:";

// Commands that scripts and tests call through tarnu-invoke or the end-to-end tests, and
// the page does not.
const Names kNotCalledByThePage = {"get_system_language",     "greet",
                                   "initialize_defaults_cmd", "is_autostart_enabled_cmd",
                                   "refresh_watcher_cmd",     "show_notification",
                                   "show_popup_cmd"};

std::string page_list() {
  const std::string path = std::string(TARNU_SOURCE_DIR) + "/ui/src/commands.ts";
  std::ifstream file(path);
  if (!file) ADD_FAILURE() << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text without its comments: a brace or a colon in a comment names nothing.
std::string without_comments(std::string_view text) {
  std::string kept;
  for (size_t at = 0; at < text.size();) {
    if (text.substr(at, 2) == "//") {
      at = text.find('\n', at);
      if (at == std::string_view::npos) break;
    } else if (text.substr(at, 2) == "/*") {
      const size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) break;
      at = end + 2;
    } else {
      kept += text[at++];
    }
  }
  return kept;
}

// The member names of `export interface NAME { ... }`: at the interface's own level,
// each line that starts with a name (bare or quoted) and a colon names a member; lines
// that go on with a member's type, nested braces included, name none.
Names interface_members(const std::string& source, std::string_view interface) {
  const std::string text = without_comments(source);
  const std::string opening = fmt::format("export interface {} {{", interface);
  const size_t start = text.find(opening);
  if (start == std::string::npos) {
    ADD_FAILURE() << "ui/src/commands.ts has no `" << opening << "`";
    return {};
  }
  Names members;
  int depth = 1;
  std::istringstream lines(text.substr(start + opening.size()));
  for (std::string line; depth > 0 && std::getline(lines, line);) {
    if (depth == 1) {
      const size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos) {
        std::string_view rest = std::string_view(line).substr(first);
        std::string name;
        if (rest.starts_with('"')) {
          const size_t close = rest.find('"', 1);
          if (close != std::string_view::npos && rest.substr(close + 1).starts_with(':')) {
            name = rest.substr(1, close - 1);
          }
        } else {
          const auto end = std::ranges::find_if_not(
              rest, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
          if (end != rest.begin() && end != rest.end() && *end == ':') {
            name = std::string(rest.begin(), end);
          }
        }
        if (!name.empty()) members.insert(std::move(name));
      }
    }
    for (const char c : line) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
  }
  EXPECT_EQ(depth, 0) << "`" << opening << "` has no end";
  return members;
}

// Fails, naming every name that only one side has.
void expect_same(const Names& page, const Names& native, std::string_view what) {
  Names page_only;
  Names native_only;
  std::ranges::set_difference(page, native, std::inserter(page_only, page_only.end()));
  std::ranges::set_difference(native, page, std::inserter(native_only, native_only.end()));
  EXPECT_TRUE(page_only.empty()) << fmt::format(
      "{} that the page names (ui/src/commands.ts) and the native side does not: {}", what,
      fmt::join(page_only, ", "));
  EXPECT_TRUE(native_only.empty())
      << fmt::format("{} that the native side names and the page (ui/src/commands.ts) does not: {}",
                     what, fmt::join(native_only, ", "));
}

TEST(WireContract, ThePageCallsTheCommandsOfTheCommandTable) {
  Names page;
  for (const std::string& name : interface_members(page_list(), "Commands")) {
    if (!name.starts_with(kPluginPrefix)) page.insert(name);
  }
  ASSERT_FALSE(page.empty());
  Names native;
  for (const std::string_view name : command_names()) native.emplace(name);
  for (const std::string& name : kNotCalledByThePage) {
    EXPECT_EQ(native.erase(name), 1u) << name << " is no command of the command table";
  }
  expect_same(page, native, "Commands");
}

TEST(WireContract, ThePageListensToTheEventsTheNativeSideSends) {
  const Names page = interface_members(page_list(), "Events");
  ASSERT_FALSE(page.empty());
  Names native;
  for (const std::string_view name : lib::events::kAll) native.emplace(name);
  expect_same(page, native, "Events");
}

}  // namespace
}  // namespace commands
