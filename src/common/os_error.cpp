// The system's error text, built from errno in one place.
#include <cerrno>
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

std::string last_os_error() { return os_error_text(errno); }

}  // namespace common
