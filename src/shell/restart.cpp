// The restart after an installed update: the installed executable started anew in
// place of this process, as the primary instance.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "operations/operations.h"
#include "shell/shell.h"
#include "shell/updater.h"

namespace shell {

std::vector<std::string> restart_flags(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--add-folder") {
      ++i;
    } else if (args[i].starts_with("--")) {
      flags.push_back(args[i]);
    }
  }
  return flags;
}

common::Status restart_program(const std::filesystem::path& executable,
                               const std::vector<std::string>& flags) {
  // The exec ends every thread wherever it is; with the lock held, none is halfway
  // through moving a file or recording what it moved.
  const std::lock_guard operation(operations::OPERATION_LOCK);
  if (auto forgotten = db::forget_ended_actions(); !forgotten) {
    std::fprintf(stderr, "[store] %s\n", forgotten.error().c_str());
  }
  std::fflush(nullptr);
  // Given up before the exec and confirmed by the bus: the new process must find the
  // name free, not still held by the connection that the exec is about to close.
  const auto released = SingleInstance::release();
  if (!released) std::fprintf(stderr, "[updater] %s\n", released.error().c_str());
  // The new program opens what it needs itself; nothing of this one leaks into it.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  std::vector<char*> argv;
  std::string program = executable.string();
  argv.push_back(program.data());
  std::vector<std::string> arguments = flags;
  for (auto& flag : arguments) argv.push_back(flag.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  const int error = errno;

  std::string why = fmt::format("The program cannot be started again from {}: {}",
                                common::path_text(executable), common::os_error_text(error));
  if (released) {
    if (auto reclaimed = SingleInstance::reclaim(); !reclaimed) why += "; " + reclaimed.error();
  }
  return common::fail(why);
}

}  // namespace shell
