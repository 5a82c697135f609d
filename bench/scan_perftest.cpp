// A manual scan of a folder of many small files under the built-in rules, against the
// floor of what organizing a file must cost (link and unlink, its fingerprint, one
// store transaction with two writes); where the time of a file goes; memory during
// the scan. The preview has a benchmark of its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "db/db.h"
#include "db/sqlite_statement.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace {

namespace fs = std::filesystem;

constexpr double kAllowedSlowdown = 1.2;
// Files for the breakdown of one file's time.
constexpr size_t kBreakdownFiles = 1000;

std::vector<fs::path> files_of(const fs::path& folder, size_t count) {
  std::vector<fs::path> paths;
  for (size_t i = 0; i < count; ++i) paths.push_back(folder / bench::small_file_name(i));
  return paths;
}

void check(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{} failed\n", what);
  std::exit(2);
}

// Standard error goes to /dev/null while the scan writes its line per file.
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

// The resident size a few times a second while a piece of work runs.
class MemorySampler {
 public:
  MemorySampler()
      : thread_([this] {
          while (!stop_) {
            samples_.push_back(bench::status_kib("VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  std::vector<long> finish() {
    stop_ = true;
    thread_.join();
    samples_.push_back(bench::status_kib("VmRSS"));
    return samples_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<long> samples_;
  std::thread thread_;
};

// The floor of one organized file: the hard link and unlink of a same-file-system move,
// the fingerprint, and one transaction with two writes on the store's own connection:
// a record into a copy of the action-log table and a row into a copy of the
// processed-file table, so that each write touches as many pages as the store's own.
void floor_file(const fs::path& source, const fs::path& target) {
  check(::link(source.c_str(), target.c_str()) == 0 && ::unlink(source.c_str()) == 0,
        "link and unlink");
  const auto print = operations::fingerprint(target);
  check(print.has_value(), "fingerprint");
  const std::string timestamp =
      common::format_rfc3339(common::system_clock().utc_now(), common::UtcSuffix::kZeroOffset);
  db::StoreLock store;
  const auto written = db::sql::in_transaction(store.connection(), [&]() -> common::Status {
    auto row = db::sql::Statement::prepare(
        store.connection(),
        "INSERT INTO floor_log (timestamp, source_path, destination_path, action, file_name, "
        "file_type, undone, run_id, trigger, file_extension, file_size, fingerprint) VALUES (?1, "
        "?2, ?3, 'move', ?4, 'Documents', 0, '1-2-3', 'manual', 'pdf', 100, ?5)");
    if (!row) return tl::unexpected(row.error());
    row->bind(1, timestamp)
        .bind(2, source.string())
        .bind(3, target.string())
        .bind(4, target.filename().string())
        .bind(5, *print);
    if (auto done = row->run(); !done) return done;
    auto keyed = db::sql::Statement::prepare(
        store.connection(),
        "INSERT OR REPLACE INTO floor_paths (path, fingerprint, restored) VALUES (?1, ?2, 0)");
    if (!keyed) return tl::unexpected(keyed.error());
    return keyed->bind(1, target.string()).bind(2, *print).run();
  });
  check(written.has_value(), "floor transaction");
}

// Copies of the store's action-log and processed-file tables, column for column.
void make_floor_tables() {
  db::StoreLock store;
  for (const auto& [table, copy] :
       {std::pair{"action_logs", "floor_log"}, std::pair{"processed_files", "floor_paths"}}) {
    auto schema = db::sql::Statement::prepare(
        store.connection(), "SELECT sql FROM sqlite_master WHERE type='table' AND name=?1");
    check(schema.has_value(), "reading the schema");
    schema->bind(1, table);
    const auto row = schema->step();
    check(row.has_value() && *row, "reading the schema");
    std::string sql = *schema->text(0);
    sql.replace(sql.find(table), std::string_view(table).size(), copy);
    check(db::sql::exec(store.connection(), sql.c_str()).has_value(), "the floor tables");
  }
}

// The floor measured while the scan runs, so that both meet the disk in the same state
// (its sync times drift by a factor of several within minutes on a shared machine).
// Each floor file is done while holding OPERATION_LOCK, which the scan takes for each
// of its files: the two never overlap, and the scan's own time is its elapsed time
// less the floor's. After each floor file the thread rests four times as long.
class InterleavedFloor {
 public:
  explicit InterleavedFloor(const fs::path& folder, size_t available)
      : thread_([this, folder, available] {
          fs::create_directories(folder / "Sorted");
          for (size_t i = 0; i < available && !stop_; ++i) {
            std::chrono::duration<double> took{};
            {
              const std::lock_guard operation(operations::OPERATION_LOCK);
              const auto start = bench::Clock::now();
              floor_file(folder / bench::small_file_name(i),
                         folder / "Sorted" / bench::small_file_name(i));
              took = bench::Clock::now() - start;
            }
            seconds_ += took.count();
            files_ = i + 1;
            std::this_thread::sleep_for(4 * took);
          }
        }) {}
  // Stops the thread; the seconds spent on floor files, and their number.
  std::pair<double, size_t> finish() {
    stop_ = true;
    thread_.join();
    return {seconds_, files_};
  }

 private:
  std::atomic<bool> stop_{false};
  double seconds_ = 0;
  size_t files_ = 0;
  std::thread thread_;
};

// Microseconds per file of one step of the pipeline, over the given files.
double micros_per_file(const std::vector<fs::path>& paths,
                       const std::function<void(const fs::path&)>& step) {
  const auto start = bench::Clock::now();
  for (const auto& path : paths) step(path);
  return bench::seconds_since(start) * 1e6 / static_cast<double>(paths.size());
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;

  bench::ScratchDir scratch(base);
  const fs::path downloads = scratch.path() / "Downloads";
  const fs::path floor_folder = scratch.path() / "Floor";
  fs::create_directories(scratch.path() / "data");
  check(db::init_db(scratch.path() / "data").has_value(), "opening the store");
  check(db::insert_default_rules().has_value(), "the built-in rules");
  make_floor_tables();
  bench::make_small_files(downloads, 0, count);
  bench::make_small_files(floor_folder, 0, count);
  ::sync();

  // Where one file's time goes, on files the scan will then organize. Each step is what
  // the pipeline does for a file of a manual scan; none of them writes.
  const std::vector<fs::path> sample = files_of(downloads, std::min(count, kBreakdownFiles));
  std::vector<rules::FileInfo> facts;
  for (const auto& path : sample) facts.push_back(*rules::scan_file(path));
  std::vector<std::pair<std::string, double>> steps;
  const auto measure = [&](std::string name, const std::function<void(const fs::path&)>& step) {
    steps.emplace_back(std::move(name), micros_per_file(sample, step));
  };
  size_t at = 0;
  const auto next_fact = [&]() -> const rules::FileInfo& { return facts[at++ % facts.size()]; };
  measure("baseline lookup (store)", [](const fs::path& p) { (void)db::is_baseline_file(p); });
  measure("settings (store)", [](const fs::path&) { (void)db::get_settings(); });
  measure("lock check", [](const fs::path& p) { (void)rules::is_file_locked(p); });
  measure("ignore file, twice", [](const fs::path& p) {
    (void)rules::is_file_ignored_by_tarnuignore(p);
    (void)rules::is_file_ignored_by_tarnuignore(p);
  });
  measure("file facts", [](const fs::path& p) { (void)rules::scan_file(p); });
  measure("processed lookup (store)",
          [](const fs::path& p) { (void)operations::processed(p, true); });
  measure("rule (store: rules, folders)",
          [&](const fs::path&) { (void)rules::find_matching_rule(next_fact()); });
  const auto rule_of_sample = rules::find_matching_rule(facts.front());
  check(rule_of_sample.has_value(), "a matching rule");
  measure("target planning", [&](const fs::path&) {
    operations::ReservedSet reserved;
    (void)operations::destination_for(next_fact(), *rule_of_sample, reserved,
                                      common::system_clock().utc_now());
  });
  measure("fingerprint", [](const fs::path& p) { (void)operations::fingerprint(p); });
  double steps_total = 0;
  for (const auto& [name, micros] : steps) steps_total += micros;

  const long rss_before = bench::status_kib("VmRSS");
  MemorySampler sampler;
  InterleavedFloor floor_run(floor_folder, count);
  const auto start = bench::Clock::now();
  rules::RunResult<std::vector<rules::ScanResult>> scanned;
  {
    QuietStandardError quiet;
    scanned = rules::scan_folder_in_run(downloads, operations::new_run_id(common::system_clock()),
                                        "manual", common::system_clock());
  }
  const double elapsed = bench::seconds_since(start);
  const auto [floor_seconds, floor_count] = floor_run.finish();
  const double scan = elapsed - floor_seconds;
  const std::vector<long> rss = sampler.finish();
  const long peak = bench::status_kib("VmHWM");
  check(scanned.has_value() && scanned->size() == count, "the scan");
  size_t result_bytes = scanned->capacity() * sizeof(rules::ScanResult);
  for (const auto& result : *scanned) {
    result_bytes +=
        result.file_name.capacity() + result.rule_name.capacity() + result.destination.capacity();
  }

  const double scan_per_file = scan * 1e6 / static_cast<double>(count);
  const double floor_per_file = floor_seconds * 1e6 / static_cast<double>(floor_count);
  fmt::print("Manual scan of {} small files under the built-in rules, one file system\n", count);
  fmt::print("  scan_folder_in_run          {:8.3f} s  {:9.1f} us per file  {:7.0f} files/s\n",
             scan, scan_per_file, count / scan);
  fmt::print("  floor, {:5} files between  {:8.3f} s  {:9.1f} us per file\n", floor_count,
             floor_seconds, floor_per_file);
  fmt::print("Where a file's time goes besides the floor's (us per file, {} files):\n",
             sample.size());
  for (const auto& [name, micros] : steps) fmt::print("  {:<30} {:7.1f}\n", name, micros);
  fmt::print("  {:<30} {:7.1f}\n", "sum (fingerprint included)", steps_total);
  fmt::print(
      "Resident memory (KiB): {} before the scan; {} at 10 %, {} at 50 %, {} at the end "
      "of its time; peak {}. The scan's result list holds {} KiB.\n",
      rss_before, rss[rss.size() / 10], rss[rss.size() / 2], rss.back(), peak, result_bytes / 1024);
  const double ratio = scan_per_file / floor_per_file;
  const bool pass = ratio <= kAllowedSlowdown;
  fmt::print("{}: a scanned file costs {:.3f}x the floor (allowed: {:.1f}x)\n",
             pass ? "PASS" : "FAIL", ratio, kAllowedSlowdown);
  return pass ? 0 : 1;
}
