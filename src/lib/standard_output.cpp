// Standard output kept for one writer: the original descriptor in a stream of its own,
// descriptor 1 pointed at standard error.
#include <fcntl.h>
#include <unistd.h>

#include "lib/standard_output.h"

namespace lib {

common::Result<std::FILE*> reserve_standard_output() {
  std::fflush(stdout);
  const int reserved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (reserved < 0) return common::fail(common::last_os_error());
  std::FILE* stream = ::fdopen(reserved, "w");
  if (stream == nullptr) {
    std::string why = common::last_os_error();
    ::close(reserved);
    return common::fail(std::move(why));
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::string why = common::last_os_error();
    std::fclose(stream);
    return common::fail(std::move(why));
  }
  return stream;
}

}  // namespace lib
