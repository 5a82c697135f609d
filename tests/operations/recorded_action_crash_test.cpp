// Kills a child process at many moments of a scan and of an application of a preview,
// on one file system and across two, and checks after a restart that every file is
// exactly once either at its source without a record or at its destination with its
// record. TARNU_CRASH_KILLS sets the number of kills (make crash-test runs hundreds).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "operations/operations.h"
#include "rules/rules.h"
#include "support/organize_fixture.h"
#include "support/temp_dir.h"
#include "support/tmpfs_dir.h"

namespace operations {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kFiles = 24;

struct Scenario {
  std::string label;
  bool across;  // the destination on another file system
  bool apply;   // a preview applied, else a manual scan
};

// One run's folders: the files to organize, the destination, the store.
struct Trial {
  fs::path inbox;
  fs::path sorted;
  fs::path data;
  bool apply = false;
};

std::string content_of(size_t index, bool large) {
  // Files across file systems are large enough for a kill to land inside their copy.
  const size_t size = large ? 256 * 1024 + index * 37 * 1024 : 200 + index * 61;
  std::string bytes(size, static_cast<char>('a' + index % 26));
  const std::string stamp = fmt::format("file {}\n", index);
  bytes.replace(0, stamp.size(), stamp);
  return bytes;
}

// The child: a run from its start to its end, told to the parent once it begins.
[[noreturn]] void run_child(const Trial& trial, int ready) {
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDERR_FILENO);
  db::reset_for_tests();
  if (!db::init_db(trial.data)) ::_exit(10);
  std::vector<std::string> selected;
  std::string preview_id;
  PlanStore plans(common::system_clock_handle());
  if (trial.apply) {
    auto planned = plans.preview(std::nullopt);
    if (!planned) ::_exit(11);
    for (const auto& entry : planned->entries) selected.push_back(entry.id);
    preview_id = planned->id;
  }
  if (::write(ready, "r", 1) != 1) ::_exit(12);
  if (trial.apply) ::_exit(plans.apply(preview_id, selected) ? 0 : 13);
  ::_exit(rules::scan_folder_in_run(trial.inbox, new_run_id(common::system_clock()), "manual",
                                    common::system_clock())
              ? 0
              : 14);
}

// Runs the child and kills it after `delay` once its run has begun; whether the kill
// landed before the run ended by itself, and how long the run had gone on.
std::pair<bool, Clock::duration> run_and_kill(const Trial& trial,
                                              std::optional<Clock::duration> delay) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {false, {}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_child(trial, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  char byte = 0;
  const bool began = ::read(pipe_fds[0], &byte, 1) == 1;
  ::close(pipe_fds[0]);
  const auto start = Clock::now();
  if (began && delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto ran = Clock::now() - start;
  EXPECT_TRUE(began) << "the child's run never began (status " << status << ")";
  if (!delay) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return {WIFSIGNALED(status), ran};
}

// Every way in which the files and the store after a restart break the promise.
std::vector<std::string> violations(const Trial& trial, const std::vector<std::string>& prints) {
  std::vector<std::string> found;
  std::map<std::string, std::vector<fs::path>> places;  // content fingerprint -> paths
  for (const fs::path& folder : {trial.inbox, trial.sorted}) {
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(folder, none)) {
      if (!entry.is_regular_file()) continue;
      const auto print = fingerprint(entry.path());
      const std::string key = print ? *print : "unreadable";
      if (std::ranges::find(prints, key) == prints.end()) {
        found.push_back(fmt::format("{} holds no original content", entry.path().string()));
      }
      places[key].push_back(entry.path());
    }
  }
  const auto logs = db::get_recent_logs(-1);
  if (!logs) return {"the log cannot be read: " + logs.error()};
  for (size_t i = 0; i < prints.size(); ++i) {
    const fs::path source = trial.inbox / fmt::format("f-{:02}.pdf", i);
    const auto& at = places[prints[i]];
    if (at.size() != 1) {
      found.push_back(fmt::format("file {} is at {} places", i, at.size()));
      continue;
    }
    std::vector<const db::ActionLog*> records;
    for (const auto& log : *logs) {
      if (log.source_path == source.string()) records.push_back(&log);
    }
    if (at[0] == source) {
      if (!records.empty()) found.push_back(fmt::format("file {} at its source has a record", i));
    } else if (records.size() != 1 || records[0]->destination_path != at[0].string() ||
               records[0]->fingerprint != prints[i]) {
      found.push_back(fmt::format("file {} at {} has no matching record", i, at[0].string()));
    }
  }
  if (logs->size() > prints.size()) found.push_back("more records than files");
  return found;
}

TEST(RecordedActionCrash, EveryFileIsAtItsSourceOrAtItsDestinationWithItsRecord) {
  const char* asked = std::getenv("TARNU_CRASH_KILLS");
  const int kills = asked != nullptr ? std::max(4, std::atoi(asked)) : 40;
  testing_support::TmpfsDir shm;
  testing_support::TempDir base;
  std::vector<Scenario> scenarios = {{"scan, one file system", false, false},
                                     {"apply, one file system", false, true}};
  const std::optional<std::string> no_second_volume = shm.unusable_beside(base.path());
  const bool across = !no_second_volume;
  if (!across) {
    std::cout << "[  SKIPPED ] across file systems: " << *no_second_volume << "\n";
  } else {
    scenarios.push_back({"scan, across file systems", true, false});
    scenarios.push_back({"apply, across file systems", true, true});
  }

  std::mt19937 random(12);
  int trials = 0, landed = 0, settled = 0;
  std::vector<std::string> all_violations;
  for (const Scenario& scenario : scenarios) {
    std::optional<Clock::duration> whole;  // an uninterrupted run, measured first
    const int runs = 1 + kills / static_cast<int>(scenarios.size());
    for (int run = 0; run < runs; ++run) {
      const fs::path folder = base / fmt::format("{}-{}", trials, run);
      // The store sits on the tmpfs where there is one: its flushes are what a run
      // spends most of its time on, and a kill finds the page cache the same either way.
      const fs::path volatile_folder = across ? shm.path() / fmt::format("{}", trials) : folder;
      Trial trial{folder / "in", (scenario.across ? volatile_folder : folder) / "sorted",
                  volatile_folder / "data", scenario.apply};
      fs::create_directories(trial.data);
      std::vector<std::string> prints;
      for (size_t i = 0; i < kFiles; ++i) {
        const fs::path path = trial.inbox / fmt::format("f-{:02}.pdf", i);
        testing_support::write_file(path, content_of(i, scenario.across));
        prints.push_back(*fingerprint(path));
      }
      db::reset_for_tests();
      ASSERT_TRUE(db::init_db(trial.data));
      ASSERT_TRUE(db::add_rule(testing_support::move_rule("Docs", "pdf", trial.sorted.string())));
      ASSERT_TRUE(db::add_watched_folder(trial.inbox.string(), "manual"));
      db::reset_for_tests();

      std::optional<Clock::duration> delay;
      if (whole) {
        // Spread over the run, with a random share of one step each.
        const double at = (run - 1 + std::uniform_real_distribution<>(0, 1)(random)) / (runs - 1);
        delay = std::chrono::duration_cast<Clock::duration>(*whole * at);
      }
      const auto [killed, ran] = run_and_kill(trial, delay);
      if (!whole) whole = ran;
      ++trials;
      if (killed) ++landed;

      // The restart.
      ASSERT_TRUE(db::init_db(trial.data));
      const auto recovered = recover_interrupted_actions();
      ASSERT_TRUE(recovered.has_value()) << recovered.error();
      settled += static_cast<int>(*recovered);
      for (auto& problem : violations(trial, prints)) {
        all_violations.push_back(fmt::format("{}, run {}: {}", scenario.label, run, problem));
      }
      std::error_code none;
      if (fs::exists(trial.sorted)) {
        for (const auto& entry : fs::directory_iterator(trial.sorted, none)) {
          if (entry.path().filename().string().starts_with(kUnfinishedCopyPrefix)) {
            all_violations.push_back(fmt::format("{}, run {}: {} left behind", scenario.label, run,
                                                 entry.path().string()));
          }
        }
      }
      db::reset_for_tests();
      fs::remove_all(folder, none);
      fs::remove_all(volatile_folder, none);
    }
  }
  std::cout << fmt::format(
      "crash trials: {} runs, {} killed mid-run, {} actions settled at restart, {} violations\n",
      trials, landed, settled, all_violations.size());
  for (size_t i = 0; i < std::min<size_t>(all_violations.size(), 10); ++i) {
    ADD_FAILURE() << all_violations[i];
  }
  EXPECT_TRUE(all_violations.empty());
}

}  // namespace
}  // namespace operations
