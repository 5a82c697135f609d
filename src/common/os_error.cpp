// The system's error text, built from errno in one place, and the fatal exit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/common.h"

namespace common {

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, errnum);
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "tarnu: fatal error: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  // No static destructors: other threads may still be using what they would destroy.
  std::_Exit(101);
}

std::string last_os_error() {
  return os_error_text(errno);
}

}  // namespace common
