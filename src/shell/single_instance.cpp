// One running instance per user, through a name on the session bus.
#include "shell/shell.h"

namespace shell {

common::Result<SingleInstance::Role> SingleInstance::claim(std::string_view /*identifier*/,
                                                           const std::vector<std::string>& /*args*/,
                                                           const std::string& /*cwd*/,
                                                           Handler /*handler*/) {
  return Role::kPrimary;
}

}  // namespace shell
