// The scheduler's diagnostic lines, shared by the check and the thread.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace scheduler {

// One "[scheduler] " line, flushed at once: the output is often a pipe to the session's
// journal, and a line held back in a buffer would arrive out of order with the scans'.
template <class... Args>
void write_line(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stream, "[scheduler] {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stream);
}

inline void write_error(std::string_view text) {
  write_line(stderr, "error: {}", text);
}

}  // namespace scheduler
