// What preview plans held by the program cost in resident memory, measured through the
// program without a desktop: tarnu-invoke on a store with the built-in rules that watches
// one "manual" folder of small files. Two previews of every file are taken and held, then
// discarded, twice to warm up and once measured: the tool's resident size (VmRSS of its
// process) is read before, while both plans are held (their answers written out and read
// back), and after the discards. The
// growth while held is what a held entry costs the process: the plan itself and whatever
// planning and the answer leave resident. Plans that expire are measured in-process by
// preview_perftest, whose clock can be moved: through the tool that takes half an hour.
//
// Usage: invoke_memory_perftest [WORK_FOLDER] [FILES] [ROUNDS]
//        (defaults: $TMPDIR or /tmp, 10000 files, 3 rounds of a fresh tool each)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "common/common.h"
#include "invoke_child.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

constexpr int kPlans = 2;
constexpr double kAllowedBytesPerEntry = 1024;
// What discarded plans may leave resident, as a share of what the process grew by while
// they were held.
constexpr double kAllowedLeftover = 0.10;

// The first scan's announcements of files, counted as they pass.
size_t announced = 0;

void count_announcement(const Json& line) {
  if (line.is_object() && line.value("event", "") == "file-detected") ++announced;
}

// The answer to one request, the events before it passed over; nothing when the tool
// ended, gave no answer in time or refused.
std::optional<Json> ask(bench::Invoke& tool, const Json& request) {
  if (!tool.send(request)) return std::nullopt;
  while (auto line = tool.next()) {
    if (line->is_discarded()) return std::nullopt;
    count_announcement(*line);
    if (line->contains("err")) {
      fmt::print("{}: {}\n", request.value("cmd", ""), (*line)["err"].dump());
      return std::nullopt;
    }
    if (line->contains("ok")) return std::move((*line)["ok"]);
  }
  return std::nullopt;
}

struct Round {
  long before = 0;
  long held = 0;
  long discarded = 0;
  size_t entries = 0;  // of all held plans together
  bool complete = false;
};

// A fresh tool on the prepared store: its first scan finished and an answer given, then
// the plans taken, held and discarded.
Round run_round(const fs::path& home, size_t files) {
  Round round;
  announced = 0;
  bench::Invoke tool(home);
  if (!tool.running() || !ask(tool, {{"cmd", "get_rules_cmd"}})) return round;
  // The first scan of the folder announces every file; once it has, and the process has
  // had a moment, its size is the one it keeps when nothing is asked of it.
  while (announced < files) {
    const auto line = tool.next();
    if (!line) return round;
    count_announcement(*line);
  }
  // The plans, taken one after the other and held; their ids, or nothing.
  const auto take_plans = [&](size_t& entries) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (int plan = 0; plan < kPlans; ++plan) {
      auto preview = ask(tool, {{"cmd", "preview_cmd"}, {"args", Json::object()}});
      if (!preview) return std::nullopt;
      ids.push_back((*preview)["id"]);
      entries += (*preview)["entries"].size();
    }
    std::this_thread::sleep_for(500ms);
    return ids;
  };
  const auto discard = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      if (!ask(tool, {{"cmd", "discard_preview_cmd"}, {"args", {{"id", id}}}})) return false;
    }
    std::this_thread::sleep_for(500ms);
    return true;
  };
  // The same plans taken and discarded first bring in what previews use once and keep:
  // the hashing code, the store's page cache, and each pool thread's own caches (the
  // store's recycled blocks, the allocator's blocks of the thread). The pool's threads
  // take the previews in turn, so twice, for its four threads.
  for (int warm_up = 0; warm_up < 2; ++warm_up) {
    size_t warm_entries = 0;
    const auto warm = take_plans(warm_entries);
    if (!warm || !discard(*warm)) return round;
  }
  round.before = bench::status_kib("VmRSS", tool.pid());

  const auto held = take_plans(round.entries);
  if (!held) return round;
  round.held = bench::status_kib("VmRSS", tool.pid());
  if (!discard(*held)) return round;
  round.discarded = bench::status_kib("VmRSS", tool.pid());
  tool.close_input();
  while (tool.next()) {
  }
  // Files without a rule of their own get no entry.
  round.complete = tool.wait() == 0 && round.entries > 0;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  bench::ScratchDir scratch(base);
  fmt::print("load average {} at the start\n", bench::load_average());

  const fs::path home = scratch.path() / "home";
  const fs::path folder = scratch.path() / "Review";
  fs::create_directories(folder);
  {
    bench::Invoke tool(home);
    if (!tool.running() || !ask(tool, {{"cmd", "initialize_defaults_cmd"}}) ||
        !ask(tool, {{"cmd", "add_folder_cmd"},
                    {"args", {{"path", folder.string()}, {"mode", "manual"}}}})) {
      fmt::print("FAIL: cannot prepare the store\n");
      return 1;
    }
    tool.close_input();
    while (tool.next()) {
    }
    if (tool.wait() != 0) {
      fmt::print("FAIL: the tool did not end cleanly\n");
      return 1;
    }
  }
  bench::make_small_files(folder, 0, files);
  ::sync();

  fmt::print("{} plans of a folder of {} files, held by tarnu-invoke (resident KiB)\n", kPlans,
             files);
  fmt::print("{:>6} {:>8} {:>9} {:>9} {:>10} {:>14} {:>16}\n", "round", "entries", "before", "held",
             "discarded", "held per entry", "left by discard");
  std::vector<double> per_entry;
  std::vector<double> leftover_share;
  for (int k = 0; k < rounds; ++k) {
    const Round round = run_round(home, files);
    if (!round.complete) {
      fmt::print("FAIL: round {} did not plan the files twice and end cleanly\n", k + 1);
      return 1;
    }
    const long grown = round.held - round.before;
    const long left = round.discarded - round.before;
    per_entry.push_back(static_cast<double>(grown) * 1024 / static_cast<double>(round.entries));
    leftover_share.push_back(grown > 0 ? static_cast<double>(left) / static_cast<double>(grown)
                                       : 0);
    fmt::print("{:>6} {:>8} {:>9} {:>9} {:>10} {:>8.0f} bytes {:>7} KiB {:3.0f} %\n", k + 1,
               round.entries, round.before, round.held, round.discarded, per_entry.back(), left,
               leftover_share.back() * 100);
  }
  const double entry = bench::median(per_entry);
  const double left = bench::median(leftover_share);
  fmt::print("load average {} at the end\n", bench::load_average());
  const bool small = entry <= kAllowedBytesPerEntry;
  fmt::print(
      "{}: a held entry costs the process {:.0f} bytes resident, median of {} rounds "
      "({:.0f}-{:.0f}; allowed: {:.0f})\n",
      small ? "PASS" : "FAIL", entry, rounds, *std::min_element(per_entry.begin(), per_entry.end()),
      *std::max_element(per_entry.begin(), per_entry.end()), kAllowedBytesPerEntry);
  const bool given_back = left <= kAllowedLeftover;
  fmt::print(
      "{}: discarding the plans leaves {:.0f} % of that growth resident, median "
      "(allowed: {:.0f} %)\n",
      given_back ? "PASS" : "FAIL", left * 100, kAllowedLeftover * 100);
  return small && given_back ? 0 : 1;
}
