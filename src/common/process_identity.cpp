// Which process an id names: the id with the process's start time and the boot.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "common/common.h"

namespace common {
namespace {

std::optional<std::string> read_first_line(const char* path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line) || line.empty()) return std::nullopt;
  return line;
}

// Field 22 of /proc/PID/stat, counted after the name in parentheses, which may itself
// hold blanks and parentheses: the text after its last ")" starts with field 3.
std::optional<uint64_t> start_time_of(int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  size_t at = name_end + 1;
  for (int field = 3; field <= 22; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = std::min(stat.find(' ', at), stat.size());
    if (field == 22) {
      uint64_t ticks = 0;
      const auto [rest, error] = std::from_chars(stat.data() + at, stat.data() + end, ticks);
      if (error != std::errc() || rest != stat.data() + end) return std::nullopt;
      return ticks;
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

const ProcessIdentity& this_process() {
  static const ProcessIdentity self = [] {
    const int64_t pid = ::getpid();
    return ProcessIdentity{pid, start_time_of(pid),
                           read_first_line("/proc/sys/kernel/random/boot_id")};
  }();
  return self;
}

bool process_runs(const ProcessIdentity& process) {
  if (process.pid <= 0) return false;
  const auto& self = this_process();
  if (process.boot && self.boot && *process.boot != *self.boot) return false;
  // A process that another user runs answers EPERM: it lives all the same.
  if (::kill(static_cast<pid_t>(process.pid), 0) != 0 && errno != EPERM) return false;
  if (!process.started) return true;
  const auto started = start_time_of(process.pid);
  return !started || *started == *process.started;
}

}  // namespace common
