// Start-up of the program without a desktop: tarnu-invoke started on a store that
// watches one "manual" folder of 0, 10,000 or 100,000 small files, timed from just before
// it is spawned to its first answer, and, for the record, to the announcement of the
// folder's last file. The sizes take turns, their order reversed every round, the disks
// synced before each start.
//
// Usage: invoke_startup_perftest [WORK_FOLDER] [RUNS] [LARGEST]
//        (defaults: $TMPDIR or /tmp, 5 runs of each size, 100000 files at most)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "common/common.h"
#include "invoke_child.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

constexpr double kTargetMs = 100;
double ms_since(bench::Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(bench::Clock::now() - start).count();
}

std::string file_name(int i) {
  return fmt::format("file-{:06}.txt", i);
}

// A home whose store watches `folder` in mode "manual", added while the folder was still
// empty, then the folder filled with `count` files of a few bytes.
bool prepare(const fs::path& home, const fs::path& folder, int count) {
  fs::create_directories(folder);
  {
    bench::Invoke tool(home);
    if (!tool.running() ||
        !tool.send({{"cmd", "add_folder_cmd"},
                    {"args", {{"path", folder.string()}, {"mode", "manual"}}}})) {
      return false;
    }
    const auto answer = tool.next();
    if (!answer || !answer->contains("ok")) {
      fmt::print("cannot add the folder: {}\n", answer ? answer->dump() : "no answer");
      return false;
    }
    tool.close_input();
    while (tool.next()) {
    }
    if (tool.wait() != 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    const std::string content = "content of " + file_name(i);
    const int fd =
        ::open((folder / file_name(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 ||
        ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::close(fd) != 0) {
      fmt::print("cannot write {}: {}\n", file_name(i), std::strerror(errno));
      return false;
    }
  }
  return true;
}

struct Run {
  double first_answer_ms = 0;
  double second_answer_ms = 0;  // get_pending_files_cmd, sent right behind the first
  size_t listed_by_second = 0;
  double all_announced_ms = 0;  // 0 for an empty folder
  bool complete = false;        // every file announced once, both answered, a clean end
};

// One start: get_settings_cmd and get_pending_files_cmd are in the pipe before the
// program runs; the input ends after their answers, and the program then ends once its
// first scan has announced every file.
Run run_once(const fs::path& home, int count) {
  Run run;
  bench::Invoke tool(home);
  if (!tool.running() || !tool.send({{"cmd", "get_settings_cmd"}}) ||
      !tool.send({{"cmd", "get_pending_files_cmd"}})) {
    return run;
  }
  std::unordered_set<std::string> announced;
  size_t announcements = 0;
  int answers = 0;
  bool settings_answered = false;
  bool listed = false;
  while (const auto line = tool.next()) {
    if (line->is_discarded()) return run;
    if (line->value("event", "") == "file-detected") {
      ++announcements;
      announced.insert((*line)["payload"].value("file", ""));
      if (announcements == static_cast<size_t>(count))
        run.all_announced_ms = ms_since(tool.started());
      continue;
    }
    if (!line->contains("ok") && !line->contains("err")) continue;
    const double at = ms_since(tool.started());
    if (++answers == 1) {
      run.first_answer_ms = at;
      settings_answered = line->contains("ok") && (*line)["ok"].is_object();
    } else {
      run.second_answer_ms = at;
      listed = line->contains("ok") && (*line)["ok"].is_array();
      if (listed) run.listed_by_second = (*line)["ok"].size();
      tool.close_input();
    }
  }
  bool every_file =
      announcements == static_cast<size_t>(count) && announced.size() == static_cast<size_t>(count);
  for (int i = 0; every_file && i < count; ++i) every_file = announced.contains(file_name(i));
  if (!every_file) {
    fmt::print("  {} files: {} announcements of {} names\n", count, announcements,
               announced.size());
  }
  run.complete = tool.wait() == 0 && settings_answered && listed && every_file;
  return run;
}

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spread(const std::vector<double>& values) {
  if (values.empty()) return {};
  return {bench::median(values), *std::min_element(values.begin(), values.end()),
          *std::max_element(values.begin(), values.end())};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const int largest = argc > 3 ? std::atoi(argv[3]) : 100000;
  std::vector<int> sizes = {0, 10000, 100000};
  std::erase_if(sizes, [&](int size) { return size > largest; });
  bench::ScratchDir scratch(base);
  fmt::print("load average {} at the start\n", bench::load_average());

  const auto home_of = [&](int size) { return scratch.path() / fmt::format("home-{}", size); };
  const auto folder_of = [&](int size) { return scratch.path() / fmt::format("inbox-{}", size); };
  for (const int size : sizes) {
    if (!prepare(home_of(size), folder_of(size), size)) {
      fmt::print("FAIL: cannot prepare the store and the folder of {} files\n", size);
      return 1;
    }
  }
  // An unmeasured start brings the program and its libraries into the page cache.
  (void)run_once(home_of(0), 0);

  std::vector<std::vector<Run>> done(sizes.size());
  int failed = 0;
  fmt::print("{:>8} {:>13} {:>14} {:>8} {:>15}\n", "files", "first answer", "second answer",
             "listed", "all announced");
  for (int round = 0; round < runs; ++round) {
    for (size_t turn = 0; turn < sizes.size(); ++turn) {
      const size_t which = round % 2 == 0 ? turn : sizes.size() - 1 - turn;
      const int size = sizes[which];
      ::sync();
      const Run run = run_once(home_of(size), size);
      if (!run.complete) {
        ++failed;
        fmt::print("{:>8} did not answer, announce every file once and end cleanly\n", size);
        continue;
      }
      fmt::print("{:>8} {:>10.1f} ms {:>11.1f} ms {:>8} {:>12.0f} ms\n", size, run.first_answer_ms,
                 run.second_answer_ms, run.listed_by_second, run.all_announced_ms);
      done[which].push_back(run);
    }
  }

  // The empty folder's start is the floor: what a start costs before any file counts.
  fmt::print("\n{:>8} {:>24} {:>11} {:>26} {:>11}\n", "files", "first answer (ms)", "over empty",
             "every file announced (ms)", "per file");
  bool within = true;
  std::optional<double> empty;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<double> first;
    std::vector<double> all;
    for (const auto& run : done[i]) {
      first.push_back(run.first_answer_ms);
      all.push_back(run.all_announced_ms);
    }
    const Spread answer = spread(first);
    const Spread announced = spread(all);
    within = within && !first.empty() && answer.median <= kTargetMs;
    if (sizes[i] == 0 && !first.empty()) empty = answer.median;
    fmt::print(
        "{:>8} {:>7.1f} ({:>5.1f}-{:>5.1f}) {:>+8.1f} ms {:>9.0f} ({:.0f}-{:.0f}) {:>8.1f} us\n",
        sizes[i], answer.median, answer.low, answer.high, empty ? answer.median - *empty : 0.0,
        announced.median, announced.low, announced.high,
        sizes[i] > 0 ? announced.median * 1e3 / sizes[i] : 0.0);
  }
  fmt::print("\nload average {} at the end\n", bench::load_average());

  if (failed > 0) {
    fmt::print("FAIL: {} of {} starts did not answer, announce every file once and end\n", failed,
               runs * static_cast<int>(sizes.size()));
    return 1;
  }
  if (!within) {
    fmt::print("FAIL: the median first answer is over {:.0f} ms at some size\n", kTargetMs);
    return 1;
  }
  fmt::print(
      "PASS: the median first answer is within {:.0f} ms at every size, and every file "
      "was announced once\n",
      kTargetMs);
  return 0;
}
