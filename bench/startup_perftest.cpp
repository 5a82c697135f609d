// Start-up time of the desktop program: from just before its fork to the hidden page's
// first command answer, cold (a fresh home: no data, no cache, the first run's work) and
// warm (the same home again), runs alternating, with the probe's milestones on the way.
//
// Usage: startup_perftest [WORK_FOLDER] [RUNS]   (defaults: $TMPDIR or /tmp, 7 of each)
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/desktop_bench.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using desktop_bench::Mark;
using desktop_bench::ms_between;

// The milestones, in the order they pass, as the probe names them.
struct Milestone {
  const char* mark;
  const char* detail;  // nullptr: any
  const char* column;
  const char* title;
};

constexpr Milestone kMilestones[] = {
    {"loaded", "tarnu", "linked", "program linked"},
    {"gtk", nullptr, "gtk", "toolkit starts"},
    {"toolkit", nullptr, "display", "display open"},
    {"spawn", "WebKitNetworkProcess", "network", "network process"},
    {"load", nullptr, "view", "first view loads"},
    {"spawn", "WebKitWebProcess", "web", "web process"},
    {"loaded", "WebKitWebProcess", "web lnkd", "web process linked"},
    {"request", nullptr, "request", "page requested"},
    {"message", nullptr, "call", "first call"},
    {"reply", nullptr, "answer", "first answer"},
};
constexpr size_t kMilestoneCount = std::size(kMilestones);

struct Run {
  bool cold = false;
  // Milliseconds from the fork to each milestone; nothing when it did not pass.
  std::vector<std::optional<double>> at;
};

std::optional<double> time_of(const std::vector<Mark>& marks, const Milestone& milestone,
                              int64_t launched_ns) {
  for (const auto& mark : marks) {
    if (mark.name == milestone.mark &&
        (milestone.detail == nullptr || mark.detail == milestone.detail)) {
      return ms_between(launched_ns, mark.ns);
    }
  }
  return std::nullopt;
}

std::optional<Run> run_once(const desktop_bench::Display& display,
                            const std::filesystem::path& home, bool cold) {
  desktop_bench::LaunchOptions options;
  options.probe_in_children = true;
  auto program = desktop_bench::Program::launch(display, home, options);
  if (!program) {
    std::fprintf(stderr, "launch failed: %s\n", program.error().c_str());
    return std::nullopt;
  }
  auto answered = program->wait_for("reply", 30s);
  if (!answered) {
    std::string passed;
    for (const auto& mark : program->marks()) passed += " " + mark.name;
    std::fprintf(stderr, "%s (passed:%s)\n%s\n", answered.error().c_str(), passed.c_str(),
                 program->log().c_str());
    return std::nullopt;
  }
  Run run;
  run.cold = cold;
  const auto marks = program->marks();
  for (const auto& milestone : kMilestones) {
    run.at.push_back(time_of(marks, milestone, program->launched_ns()));
  }
  program->end();
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string cell(const std::optional<double>& ms) {
  return ms ? fmt::format("{:8.0f}", *ms) : fmt::format("{:>8}", "-");
}

void print_summary(const std::vector<Run>& runs, bool cold) {
  fmt::print("{:<20} {:>8} {:>8} {:>8}\n", cold ? "cold (ms)" : "warm (ms)", "median", "min",
             "max");
  for (size_t i = 0; i < kMilestoneCount; ++i) {
    std::vector<double> values;
    for (const auto& run : runs) {
      if (run.cold == cold && run.at[i]) values.push_back(*run.at[i]);
    }
    if (values.empty()) continue;
    fmt::print("{:<20} {:8.0f} {:8.0f} {:8.0f}\n", kMilestones[i].title, median(values),
               *std::min_element(values.begin(), values.end()),
               *std::max_element(values.begin(), values.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) ::setenv("TMPDIR", argv[1], 1);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  testing_support::TempDir scratch;
  auto display = desktop_bench::Display::start(scratch.path());
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  fmt::print("load average {} at the start\n", bench::load_average());

  // The warm-up brings the program and its libraries into the page cache, and leaves the
  // home that every warm run starts in: data and cache written by a first run.
  const auto warm_home = scratch.path() / "warm";
  if (auto ready = desktop_bench::prepare_home(warm_home); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 1;
  }
  if (!run_once(*display, warm_home, true)) {
    fmt::print("FAIL: the warm-up start never answered\n");
    return 1;
  }

  fmt::print("{:<5}", "run");
  for (const auto& milestone : kMilestones) fmt::print(" {:>8}", milestone.column);
  fmt::print("\n");
  std::vector<Run> done;
  int failed = 0;
  for (int i = 0; i < 2 * runs; ++i) {
    const bool cold = i % 2 == 0;
    const auto home = cold ? scratch.path() / fmt::format("cold-{}", i / 2) : warm_home;
    if (cold) {
      if (auto ready = desktop_bench::prepare_home(home); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        return 1;
      }
    }
    auto run = run_once(*display, home, cold);
    if (!run) {
      ++failed;
      continue;
    }
    fmt::print("{:<5}", cold ? "cold" : "warm");
    for (const auto& at : run->at) fmt::print(" {}", cell(at));
    fmt::print("\n");
    done.push_back(std::move(*run));
    if (cold) {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    }
  }
  fmt::print("\n");
  print_summary(done, true);
  fmt::print("\n");
  print_summary(done, false);
  fmt::print("\nload average {} at the end\n", bench::load_average());

  // The issue sets no time; the start must answer every time.
  if (failed > 0) {
    fmt::print("FAIL: {} of {} starts did not answer within 30 s\n", failed, 2 * runs);
    return 1;
  }
  fmt::print("PASS: every one of {} starts answered its first command\n", 2 * runs);
  return 0;
}
