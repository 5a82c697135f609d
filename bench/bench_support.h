// Timing, scratch folders and child processes shared by the benchmark programs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The CPU time of the calling thread: beside the wall time, what a piece of work cost
// whatever else a shared machine ran meanwhile.
inline double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The middle of a set of figures (the mean of the two middle ones for an even count).
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A program's times against its floor's, taken in interleaved rounds.
struct Rounds {
  std::vector<double> program_seconds;
  std::vector<double> floor_seconds;
  std::vector<double> ratios;  // program over floor, round by round

  void add(double program, double floor) {
    program_seconds.push_back(program);
    floor_seconds.push_back(floor);
    ratios.push_back(floor > 0 ? program / floor : 0);
  }
  double median_ratio() const { return median(ratios); }
  double lowest_ratio() const { return *std::min_element(ratios.begin(), ratios.end()); }
  double highest_ratio() const { return *std::max_element(ratios.begin(), ratios.end()); }
  // "median 1.08x (1.01-1.14 over 7 rounds)"
  std::string summary() const {
    return fmt::format("median {:.2f}x ({:.2f}-{:.2f} over {} rounds)", median_ratio(),
                       lowest_ratio(), highest_ratio(), ratios.size());
  }
};

// Runs the program and its floor `rounds` times each, one after the other, the order
// reversed every round so neither always runs on a warmer or a busier machine, and the
// disks synced before each run so neither pays for the other's writes. Each callable sets
// up what it needs, times only the work itself and returns those seconds.
inline Rounds interleaved_rounds(int rounds, const std::function<double()>& program,
                                 const std::function<double()>& floor) {
  Rounds result;
  for (int round = 0; round < rounds; ++round) {
    double program_time = 0;
    double floor_time = 0;
    const auto run_program = [&] {
      ::sync();
      program_time = program();
    };
    const auto run_floor = [&] {
      ::sync();
      floor_time = floor();
    };
    if (round % 2 == 0) {
      run_program();
      run_floor();
    } else {
      run_floor();
      run_program();
    }
    result.add(program_time, floor_time);
  }
  return result;
}

// The system's load averages over 1, 5 and 15 minutes ("3.10 2.85 2.40"), to be given
// with every figure taken on a shared machine.
inline std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// A scratch folder inside `base`, removed with its contents at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base) {
    std::string pattern = (base / "tarnu-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fmt::print(stderr, "cannot create a scratch folder in {}\n", base.string());
      std::exit(2);
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder for a benchmark's scratch files: its first argument, else $TMPDIR, else /tmp.
inline std::filesystem::path scratch_base(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  return argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
}

// Standard error goes to /dev/null while it lives: a scan writes a line per file.
class QuietStandardError {
 public:
  QuietStandardError() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A field of /proc/self/status (or another process's) in KiB ("VmRSS", "VmHWM"), or -1
// when it is missing.
inline long status_kib(std::string_view field, pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// The name of the i-th file of a Downloads-like folder: twelve kinds in turn, every
// built-in rule's share and names with and without an extension ("file-00007.exe",
// "file-00011").
inline std::string small_file_name(size_t i) {
  static constexpr std::array<std::string_view, 12> kExtensions = {
      "jpg", "pdf", "zip", "mp3", "mp4", "exe", "txt", "docx", "png", "csv", "tar.gz", ""};
  const std::string_view extension = kExtensions[i % kExtensions.size()];
  return extension.empty() ? fmt::format("file-{:05}", i)
                           : fmt::format("file-{:05}.{}", i, extension);
}

// Files `first` to `end - 1` of such a folder, 64 to 2,048 bytes each, every one with its
// own content. Ends the program when one cannot be written.
inline void make_small_files(const std::filesystem::path& folder, size_t first, size_t end) {
  std::filesystem::create_directories(folder);
  std::string content;
  for (size_t i = first; i < end; ++i) {
    content.assign(64 + (i * 97) % 1985, static_cast<char>('a' + i % 26));
    const std::string stamp = fmt::format("{}\n", i);
    content.replace(0, stamp.size(), stamp);
    const int fd = ::open((folder / small_file_name(i)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) ==
                                        static_cast<ssize_t>(content.size());
    if (fd < 0 || ::close(fd) != 0 || !written) {
      fmt::print(stderr, "cannot create the sample files in {}\n", folder.string());
      std::exit(2);
    }
  }
}

// The CPU time of every thread of this process so far, user and system.
inline double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A moment of the wall clock and of this process's CPU time (every thread, user and system).
struct Stamp {
  Clock::time_point wall = Clock::now();
  double cpu = process_cpu_seconds();
};

// What a piece of work took since its stamp: wall time, and CPU time of every thread.
struct Spent {
  double wall_seconds = 0;
  double cpu_seconds = 0;
};

inline Spent spent_since(const Stamp& start) {
  return {seconds_since(start.wall), process_cpu_seconds() - start.cpu};
}

// Interleaved rounds judged by CPU time, with the wall times beside.
struct CpuRounds {
  Rounds cpu;
  Rounds wall;
};

// `interleaved_rounds` for work done in this process, each callable answering what its
// timed part spent. On a shared machine the CPU time a piece of work takes moves far less
// than its wall time, which counts every moment the scheduler gave the core to another.
inline CpuRounds interleaved_cpu_rounds(int rounds, const std::function<Spent()>& program,
                                        const std::function<Spent()>& floor) {
  std::vector<Spent> program_spent;
  std::vector<Spent> floor_spent;
  (void)interleaved_rounds(
      rounds,
      [&] {
        program_spent.push_back(program());
        return program_spent.back().wall_seconds;
      },
      [&] {
        floor_spent.push_back(floor());
        return floor_spent.back().wall_seconds;
      });
  CpuRounds result;
  for (size_t i = 0; i < program_spent.size(); ++i) {
    result.cpu.add(program_spent[i].cpu_seconds, floor_spent[i].cpu_seconds);
    result.wall.add(program_spent[i].wall_seconds, floor_spent[i].wall_seconds);
  }
  return result;
}

// Runs a program found on PATH and returns its standard output (its standard error is
// dropped), or nothing when it cannot be started or does not succeed. `cpu_seconds`,
// when given, receives the CPU time the program used, user and system, every thread.
inline std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                              double* cpu_seconds = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  if (cpu_seconds != nullptr) {
    const auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    *cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return output;
}

}  // namespace bench
