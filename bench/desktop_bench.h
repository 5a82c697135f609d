// What the desktop program's benchmarks share: a desktop of their own (an X server, and a
// session bus and a home for each launch), the program started with the probe
// (desktop_probe.cpp) preloaded and its marks read back, the benchmark's calls of the
// program's commands through the probe, and the memory of the program's processes.
//
// The program is started directly, as the login item starts it, not through the test
// driver: automation would add its own work to the program's processes.
//
// One thread. The benchmark process makes itself the subreaper of what it starts, so that
// WebKit's processes, orphaned when the program is killed, are reaped here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "support/desktop_session.h"

namespace desktop_bench {

using testing_support::ChildProcess;

// The X server all launches of one benchmark share; its own files live in `folder`.
class Display {
 public:
  [[nodiscard]] static common::Result<Display> start(const std::filesystem::path& folder);
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  Display(ChildProcess server, std::string name, pid_t pid)
      : server_(std::move(server)), name_(std::move(name)), pid_(pid) {}
  ChildProcess server_;
  std::string name_;
  pid_t pid_;
};

// A home as a user's first start finds it: data, configuration, cache and runtime
// folders, and a Downloads folder named by the user-dirs file.
[[nodiscard]] common::Status prepare_home(const std::filesystem::path& home);

// One milestone the probe wrote.
struct Mark {
  std::string name;
  int64_t ns = 0;  // monotonic clock
  pid_t pid = 0;
  std::string detail;
};

struct LaunchOptions {
  std::vector<std::string> args = {"--autostart"};
  // NAME=VALUE pairs added to the program's environment (the probe's levers and others).
  std::vector<std::string> environment;
  // The probe stays preloaded in WebKit's processes too (for their "loaded" marks).
  bool probe_in_children = false;
  // webkit_floor.cpp instead of the program, with the program's environment rule.
  bool floor = false;
  // The script the floor's page runs inline (none: a line of text).
  std::filesystem::path floor_script;
};

// One launch of the program: its session bus and the program, in `home`.
class Program {
 public:
  [[nodiscard]] static common::Result<Program> launch(const Display& display,
                                                      const std::filesystem::path& home,
                                                      const LaunchOptions& options);
  Program(Program&& other) noexcept
      : bus_(std::move(other.bus_)),
        program_(std::move(other.program_)),
        pid_(std::exchange(other.pid_, -1)),
        launched_ns_(other.launched_ns_),
        home_(std::move(other.home_)) {}
  Program& operator=(Program&&) = delete;
  ~Program() { end(); }

  // The monotonic time just before the program's fork.
  [[nodiscard]] int64_t launched_ns() const { return launched_ns_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::vector<Mark> marks() const;
  // The first mark of that name, once there is one.
  [[nodiscard]] common::Result<Mark> wait_for(const std::string& name,
                                              std::chrono::milliseconds within);
  // Calls a command from the hidden page, as the page does, and answers the reply.
  [[nodiscard]] common::Result<common::Json> call(
      const std::string& command, const common::Json& args = common::Json::object());
  // The program's process and all its descendants, the program's first.
  [[nodiscard]] std::vector<pid_t> processes() const;
  // What the program wrote, for a failure message.
  [[nodiscard]] std::string log() const;
  // Kills the program and every process of it, and reaps them.
  void end();

 private:
  Program() = default;

  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> program_;
  pid_t pid_ = -1;
  int64_t launched_ns_ = 0;
  std::filesystem::path home_;
};

// ---- Processes and their memory -------------------------------------------------------------

// The file name of the process's executable (its short name when that cannot be read).
[[nodiscard]] std::string process_name(pid_t pid);
// Every process whose parent is `pid`, and theirs.
[[nodiscard]] std::vector<pid_t> descendants(pid_t pid);
// WebKit's web processes among the processes.
[[nodiscard]] std::vector<pid_t> web_processes(const std::vector<pid_t>& among);
// Processes outside `ours` that map WebKit's library: another WebKit program, whose
// shared pages would lower the PSS figures. The own X server is left out by the caller.
[[nodiscard]] std::vector<pid_t> other_webkit_programs(const std::vector<pid_t>& ours);

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  int64_t rss_kib = 0;
  int64_t pss_kib = 0;
  int64_t pss_anon_kib = 0;
  int64_t pss_file_kib = 0;
};

// From /proc/PID/smaps_rollup.
[[nodiscard]] common::Result<ProcessMemory> read_memory(pid_t pid);
// The physical pages that any of the processes maps, each counted once (from their page
// maps): their PSS summed as if no other process shared a page with them. With `mapped`,
// only the mappings whose name it accepts count.
[[nodiscard]] common::Result<int64_t> distinct_kib(
    const std::vector<pid_t>& pids,
    const std::function<bool(const std::string&)>& mapped = nullptr);
// The distinct pages by mapped file and permissions ("PATH r-xp"): each page counted once,
// under the first mapping found to hold it; anonymous memory as "[anon PERMISSIONS SIZE]" by
// its region's permissions and size.
[[nodiscard]] common::Result<std::map<std::string, int64_t>> distinct_by_mapping(
    const std::vector<pid_t>& pids);
// PSS by mapped file ("[anon]" for anonymous memory, "[heap]", "[stack]").
[[nodiscard]] std::map<std::string, int64_t> pss_by_mapping(pid_t pid);

// The CPU time of the processes, all threads, in clock ticks.
[[nodiscard]] int64_t cpu_ticks(const std::vector<pid_t>& pids);

// Waits at least `at_least`, then until the program's processes have used under 2 % of
// one core over the last two seconds, or `at_most` has passed; false then.
[[nodiscard]] bool wait_until_settled(const Program& program, std::chrono::milliseconds at_least,
                                      std::chrono::milliseconds at_most);

// Milliseconds between two monotonic times.
[[nodiscard]] inline double ms_between(int64_t from_ns, int64_t to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e6;
}

}  // namespace desktop_bench
