// The access check of a page's calls.
#include "shell/shell.h"

namespace shell {

std::optional<std::string> refuse_call(const run::Permissions& /*permissions*/,
                                       std::string_view command, std::string_view /*window_label*/,
                                       run::ExecutionContext /*context*/) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string plugin_not_found_text(std::string_view full_command) {
  const auto bar = full_command.find('|');
  return "Command " +
         std::string(full_command.substr(bar == std::string_view::npos ? 0 : bar + 1)) +
         " not found";
}

}  // namespace shell
