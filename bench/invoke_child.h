// tarnu-invoke as a child process of a benchmark: its own home, one JSON line per
// request written to it and one per answer or event read back. The benchmark's target
// defines TARNU_INVOKE, the path of the tool as built.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "common/common.h"

namespace bench {

// How long any one line may take, before a run counts as failed.
inline constexpr std::chrono::seconds kInvokePatience{120};

// tarnu-invoke as a child process with its own home, its standard input and output piped.
class Invoke {
 public:
  explicit Invoke(const std::filesystem::path& home) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> variables = {"HOME=" + home.string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_CACHE_HOME=" + (home / "cache").string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view text(*variable);
      if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") ||
          text.starts_with("XDG_CONFIG_HOME=") || text.starts_with("XDG_CACHE_HOME=")) {
        continue;
      }
      variables.emplace_back(text);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = TARNU_INVOKE;
    char* argv[] = {program, nullptr};
    started_ = bench::Clock::now();
    const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) pid_ = -1;
  }
  ~Invoke() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Invoke(const Invoke&) = delete;
  Invoke& operator=(const Invoke&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bench::Clock::time_point started() const { return started_; }

  bool send(const common::Json& request) {
    const std::string line = request.dump() + "\n";
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t written = ::write(to_, rest.data(), rest.size());
      if (written <= 0) return false;
      rest.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }
  void close_input() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
  }
  // The next output line, or nothing at the end of the output or after kInvokePatience.
  std::optional<common::Json> next() {
    const auto deadline = bench::Clock::now() + kInvokePatience;
    while (true) {
      if (const size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
        common::Json line =
            common::Json::parse(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        consumed_ = scanned_ = end + 1;
        if (consumed_ > (1u << 20)) {
          buffer_.erase(0, consumed_);
          consumed_ = scanned_ = 0;
        }
        return line;
      }
      scanned_ = buffer_.size();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - bench::Clock::now());
      pollfd ready{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // The exit status once the output has ended, or -1.
  int wait() {
    int status = 0;
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bench::Clock::time_point started_;
  std::string buffer_;
  size_t consumed_ = 0;  // bytes of buffer_ already handed out
  size_t scanned_ = 0;   // bytes of buffer_ known to hold no line end
};

}  // namespace bench
