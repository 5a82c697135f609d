// The waiting list of a large "manual" folder, asked for as the page asks for it (the
// command table's "get_pending_files_cmd", which the hidden window repeats every 3 s),
// to its answer line, against the floor of listing that folder and reading each file's
// metadata with readdir and fstatat, by CPU time in interleaved rounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "commands/commands.h"
#include "db/db.h"
#include "db/sqlite_statement.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "watcher/watcher.h"

namespace {

namespace fs = std::filesystem;

constexpr double kAllowedRatio = 2.0;
// Rows of files organized long ago, elsewhere: the store a user of some months has.
constexpr size_t kHistoryRows = 20000;

void check(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{} failed\n", what);
  std::exit(2);
}

// Processed-file rows of files placed in other folders, so that each lookup of a waiting
// file searches a table of a used store.
void fill_history(size_t count) {
  db::StoreLock store;
  const auto filled = db::sql::in_write_transaction(store, [&]() -> common::Status {
    for (size_t i = 0; i < count; ++i) {
      auto insert = db::sql::Statement::prepare(
          store.connection(),
          "INSERT INTO processed_files (path, fingerprint, restored) VALUES (?1, ?2, ?3)");
      if (!insert) return tl::unexpected(insert.error());
      insert->bind(1, fmt::format("/home/user/Sorted/{}/{}", i % 7, bench::small_file_name(i)))
          .bind(2, std::string(64, "0123456789abcdef"[i % 16]))
          .bind(3, static_cast<int64_t>(i % 10 == 0 ? 1 : 0));
      if (auto done = insert->run(); !done) return done;
    }
    return {};
  });
  check(filled.has_value(), "writing the history");
}

// The program as it runs: a store, a folder of `count` files watched "manual" by the
// application state's watcher, whose start-up scan has put every file on the list.
class Program {
 public:
  Program(const fs::path& downloads, size_t count)
      : app_(std::make_shared<lib::HeadlessApp>(nullptr, lib::HeadlessApp::History::kStreamed)) {
    check(db::add_watched_folder(downloads.string(), "manual").has_value(), "watching a folder");
    services_ = {app_, &state_, nullptr, ""};
    check(call("refresh_watcher_cmd", common::Json::object()).has_value(), "starting the watcher");
    {
      std::lock_guard watching(state_.watcher_mutex);
      state_.watcher->finish_initial_scans();
    }
    check(waiting_files() == count, "the start-up scan listing every file");
  }

  // One call of the command to its answer line as the command tool writes it, timed;
  // the answer is read back afterwards, untimed.
  double ask(size_t count) {
    const auto start = bench::Clock::now();
    auto answer = call("get_pending_files_cmd", common::Json::object());
    check(answer.has_value(), "get_pending_files_cmd");
    std::string line = R"({"ok":)";
    answer->append_text(line);
    line += '}';
    const double seconds = bench::seconds_since(start);
    check(common::Json::parse(line).at("ok").size() == count, "the waiting list");
    return seconds;
  }

 private:
  size_t waiting_files() {
    auto answer = call("get_pending_files_cmd", common::Json::object());
    check(answer.has_value(), "get_pending_files_cmd");
    const common::Json files = std::move(*answer).json();
    check(files.is_array(), "get_pending_files_cmd");
    return files.size();
  }

  commands::Answer call(std::string_view name, const common::Json& args) {
    std::optional<commands::Answer> answer;
    check(commands::handle_command(name, args, services_,
                                   [&](commands::Answer a) { answer = std::move(a); }),
          "a command");
    return answer.value_or(tl::unexpected(std::string("no answer")));
  }

  std::shared_ptr<lib::HeadlessApp> app_;
  lib::AppState state_;
  commands::Services services_;
};

// The floor, in C: the folder read with readdir and each entry's metadata read with
// fstatat (links followed), as little as any answer about the files lying in it can cost.
double floor_run(const fs::path& folder, size_t count) {
  const auto start = bench::Clock::now();
  size_t seen = 0;
  DIR* listing = ::opendir(folder.c_str());
  check(listing != nullptr, "opening the folder");
  const int fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.' &&
        (entry->d_name[1] == '\0' || (entry->d_name[1] == '.' && entry->d_name[2] == '\0'))) {
      continue;
    }
    struct stat status {};
    if (::fstatat(fd, entry->d_name, &status, 0) == 0) ++seen;
  }
  ::closedir(listing);
  const double seconds = bench::seconds_since(start);
  check(seen == count, "the floor run");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
  check(count > 0 && rounds > 0, "reading the arguments (DIR COUNT ROUNDS)");

  bench::ScratchDir scratch(base);
  fs::create_directories(scratch.path() / "data");
  check(db::init_db(scratch.path() / "data").has_value(), "opening the store");
  fill_history(kHistoryRows);
  const fs::path downloads = scratch.path() / "Downloads";
  bench::make_small_files(downloads, 0, count);
  ::sync();

  const std::string load_before = bench::load_average();
  Program program(downloads, count);
  std::vector<double> program_cpu;
  std::vector<double> floor_cpu;
  const auto timing_cpu = [](std::vector<double>& cpu, std::function<double()> work) {
    return [&cpu, work = std::move(work)] {
      // Every thread of the process: the command's own and the watcher's beside it.
      const double before = bench::process_cpu_seconds();
      const double seconds = work();
      cpu.push_back(bench::process_cpu_seconds() - before);
      return seconds;
    };
  };
  const bench::Rounds timed =
      bench::interleaved_rounds(rounds, timing_cpu(program_cpu, [&] { return program.ask(count); }),
                                timing_cpu(floor_cpu, [&] { return floor_run(downloads, count); }));
  std::vector<double> cpu_ratios;
  for (size_t i = 0; i < program_cpu.size(); ++i)
    cpu_ratios.push_back(program_cpu[i] / floor_cpu[i]);

  fmt::print(
      "Waiting list of {} files in a \"manual\" folder, through \"get_pending_files_cmd\",\n",
      count);
  fmt::print(
      "against listing the folder and reading each file's metadata (load average {} -> {}):\n",
      load_before, bench::load_average());
  fmt::print("  command  median {:7.1f} ms ({:.1f}-{:.1f})\n",
             bench::median(timed.program_seconds) * 1e3,
             *std::ranges::min_element(timed.program_seconds) * 1e3,
             *std::ranges::max_element(timed.program_seconds) * 1e3);
  fmt::print("  floor    median {:7.1f} ms ({:.1f}-{:.1f})\n",
             bench::median(timed.floor_seconds) * 1e3,
             *std::ranges::min_element(timed.floor_seconds) * 1e3,
             *std::ranges::max_element(timed.floor_seconds) * 1e3);
  fmt::print("  CPU time of the command over the floor's: median {:.2f}x ({:.2f}-{:.2f})\n",
             bench::median(cpu_ratios), *std::ranges::min_element(cpu_ratios),
             *std::ranges::max_element(cpu_ratios));
  const bool pass = bench::median(cpu_ratios) <= kAllowedRatio;
  fmt::print(
      "{}: the waiting list costs median {:.2f}x of the floor's CPU time (allowed: {:.1f}x)\n",
      pass ? "PASS" : "FAIL", bench::median(cpu_ratios), kAllowedRatio);
  return pass ? 0 : 1;
}
