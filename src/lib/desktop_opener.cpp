// Starting the desktop opener for a folder, a file or a web address.
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "lib/desktop_opener.h"

extern char** environ;

namespace lib {

common::Status start_desktop_opener(const std::string& target) {
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
  if (error != 0) return common::fail(common::os_error_text(error));
  // Reaped so that no zombie stays behind; how the opener ends is its own business.
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace lib
