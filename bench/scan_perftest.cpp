// A manual scan of a folder of many small files under the built-in rules, called as the
// page calls it (the command table's "scan_folder_cmd", on an application state whose
// watcher watches the folder in mode "manual"), against the floor of what organizing a
// file must cost, in interleaved rounds; where a file's time goes; memory during a scan.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "commands/commands.h"
#include "common/unique_fd.h"
#include "db/db.h"
#include "db/sqlite_statement.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kAllowedSlowdown = 1.15;
// Files for the breakdown of one file's time.
constexpr size_t kBreakdownFiles = 1000;

void check(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{} failed\n", what);
  std::exit(2);
}

// Everything below the folder goes, the folder stays.
void empty_folder(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
}

// The resident size a few times a second while a piece of work runs.
class MemorySampler {
 public:
  MemorySampler()
      : thread_([this] {
          while (!stop_) {
            samples_.push_back(bench::status_kib("VmRSS"));
            std::this_thread::sleep_for(200ms);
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

// ---- The floor -----------------------------------------------------------------------

// SHA-256 of the file's bytes in 64 KiB reads, as lower-case hexadecimal.
std::string sha256_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "opening a floor file");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  static thread_local std::vector<unsigned char> buffer(65536);
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    check(got > 0, "reading a floor file");
    EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context, digest, &size);
  EVP_MD_CTX_free(context);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

// Copies of the store's action-log and processed-file tables with their indexes, so that
// each floor write touches as many pages as the store's own.
void make_floor_tables() {
  db::StoreLock store;
  for (const auto& [table, copy] :
       {std::pair{"action_logs", "floor_log"}, std::pair{"processed_files", "floor_paths"}}) {
    auto schema = db::sql::Statement::prepare(
        store.connection(),
        "SELECT sql FROM sqlite_master WHERE tbl_name=?1 AND sql IS NOT NULL ORDER BY "
        "type='index'");
    check(schema.has_value(), "reading the schema");
    schema->bind(1, table);
    std::vector<std::string> statements;
    for (auto row = schema->step(); row && *row; row = schema->step()) {
      std::string sql = *schema->text(0);
      // The table's name, and an index's own name, which starts with it or stands alone.
      for (size_t at = 0; (at = sql.find(table, at)) != std::string::npos;) {
        sql.replace(at, std::string_view(table).size(), copy);
        at += std::string_view(copy).size();
      }
      if (sql.starts_with("CREATE INDEX")) sql.insert(sql.find(" ON "), "_floor");
      statements.push_back(std::move(sql));
    }
    check(!statements.empty(), "reading the schema");
    for (const auto& sql : statements) {
      check(db::sql::exec(store.connection(), sql.c_str()).has_value(), "the floor tables");
    }
  }
}

// The floor of one organized file: its SHA-256, the hard link and unlink of a move on
// one file system, and one rollback-journal transaction on the store's connection with
// the three writes every record makes (the record, the destination's processed-file row,
// the source's row removed), each statement prepared once and kept for the connection's
// life, as a floor should.
void floor_transaction(const fs::path& source, const fs::path& target, const std::string& print) {
  const std::string timestamp =
      common::format_rfc3339(common::system_clock().utc_now(), common::UtcSuffix::kZeroOffset);
  db::StoreLock store;
  const auto written = db::sql::in_write_transaction(store, [&]() -> common::Status {
    auto record = db::sql::Statement::kept(
        store,
        "INSERT INTO floor_log (timestamp, source_path, destination_path, action, file_name, "
        "file_type, undone, run_id, trigger, file_extension, file_size, fingerprint) VALUES (?1, "
        "?2, ?3, 'move', ?4, 'Documents', 0, '1-2-3', 'manual', 'pdf', 100, ?5)");
    if (!record) return tl::unexpected(record.error());
    record->bind(1, timestamp)
        .bind(2, source.string())
        .bind(3, target.string())
        .bind(4, target.filename().string())
        .bind(5, print);
    if (auto done = record->run(); !done) return done;
    auto placed = db::sql::Statement::kept(
        store,
        "INSERT OR REPLACE INTO floor_paths (path, fingerprint, restored) VALUES (?1, ?2, 0)");
    if (!placed) return tl::unexpected(placed.error());
    if (auto done = placed->bind(1, target.string()).bind(2, print).run(); !done) return done;
    auto left = db::sql::Statement::kept(store, "DELETE FROM floor_paths WHERE path=?1");
    if (!left) return tl::unexpected(left.error());
    return left->bind(1, source.string()).run();
  });
  check(written.has_value(), "floor transaction");
}

void floor_file(const fs::path& source, const fs::path& target) {
  const std::string print = sha256_of(source);
  check(::link(source.c_str(), target.c_str()) == 0 && ::unlink(source.c_str()) == 0,
        "link and unlink");
  floor_transaction(source, target, print);
}

// ---- The program ---------------------------------------------------------------------

// Counts the files the watcher announced, so that a round starts only once the watcher
// has seen every file of it arrive.
class Announcements {
 public:
  lib::HeadlessApp::Observer observer() {
    return [this](const common::Json& record) {
      if (record["call"] == "emit" && record["event"] == "file-detected") ++detected_;
    };
  }
  void wait_for(size_t total) const {
    const auto start = bench::Clock::now();
    while (detected_ < total) {
      check(bench::Clock::now() - start < 60s, "the watcher announcing the files");
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::atomic<size_t> detected_{0};
};

// The program as it runs: a store, the built-in rules, a folder watched "manual" and the
// application state with its watcher running.
class Program {
 public:
  explicit Program(const fs::path& scratch)
      : downloads_(scratch / "Downloads"),
        incoming_(scratch / "Incoming"),
        app_(std::make_shared<lib::HeadlessApp>(announcements_.observer(),
                                                lib::HeadlessApp::History::kStreamed)) {
    fs::create_directories(downloads_);
    check(db::add_watched_folder(downloads_.string(), "manual").has_value(), "watching a folder");
    services_ = {app_, &state_, nullptr, ""};
    check(call("refresh_watcher_cmd", common::Json::object()).has_value(), "starting the watcher");
  }

  // One scan of `count` new files: they are written into a folder beside the watched one
  // and renamed into it (one arrival each, as a finished download), then the watcher is
  // given time to announce them all. Only the command is timed.
  double scan(size_t count, std::vector<long>* memory = nullptr) {
    empty_folder(downloads_);
    bench::make_small_files(incoming_, 0, count);
    for (size_t i = 0; i < count; ++i) {
      check(::rename((incoming_ / bench::small_file_name(i)).c_str(),
                     (downloads_ / bench::small_file_name(i)).c_str()) == 0,
            "moving a file into the watched folder");
    }
    announced_ += count;
    announcements_.wait_for(announced_);
    ::sync();

    std::optional<MemorySampler> sampler;
    if (memory != nullptr) sampler.emplace();
    const double cpu_start = bench::process_cpu_seconds();
    const auto start = bench::Clock::now();
    commands::Answer answer;
    {
      bench::QuietStandardError quiet;
      answer = call("scan_folder_cmd", {{"path", downloads_.string()}});
    }
    const double seconds = bench::seconds_since(start);
    if (sampler) *memory = sampler->finish();
    check(answer.has_value() && answer->json().size() == count, "the scan");
    // The watcher's last removal events are the scan's own tail, not the next run's.
    std::this_thread::sleep_for(200ms);
    cpu_seconds.push_back(bench::process_cpu_seconds() - cpu_start);
    return seconds;
  }

  // The CPU time of each scan, its watcher's work included.
  std::vector<double> cpu_seconds;

 private:
  commands::Answer call(std::string_view name, const common::Json& args) {
    std::optional<commands::Answer> answer;
    check(commands::handle_command(name, args, services_,
                                   [&](commands::Answer a) { answer = std::move(a); }),
          "a command");
    return answer.value_or(tl::unexpected(std::string("no answer")));
  }

  fs::path downloads_;
  fs::path incoming_;
  Announcements announcements_;
  size_t announced_ = 0;
  std::shared_ptr<lib::HeadlessApp> app_;
  lib::AppState state_;
  commands::Services services_;
};

// One floor run over `count` new files in a folder nobody watches; its CPU time goes to
// `cpu_seconds`.
double floor_run(const fs::path& folder, size_t count, std::vector<double>& cpu_seconds) {
  fs::create_directories(folder);
  empty_folder(folder);
  bench::make_small_files(folder / "in", 0, count);
  fs::create_directories(folder / "Sorted");
  ::sync();
  const double cpu_start = bench::process_cpu_seconds();
  const auto start = bench::Clock::now();
  size_t done = 0;
  for (const auto& entry : fs::directory_iterator(folder / "in")) {
    if (!entry.is_regular_file()) continue;
    floor_file(entry.path(), folder / "Sorted" / entry.path().filename());
    ++done;
  }
  const double seconds = bench::seconds_since(start);
  cpu_seconds.push_back(bench::process_cpu_seconds() - cpu_start);
  check(done == count, "the floor run");
  return seconds;
}

// ---- Where a file's time goes --------------------------------------------------------

// Microseconds per file of one step of the pipeline, over the given files.
double micros_per_file(const std::vector<fs::path>& paths,
                       const std::function<void(const fs::path&)>& step) {
  const auto start = bench::Clock::now();
  for (const auto& path : paths) step(path);
  return bench::seconds_since(start) * 1e6 / static_cast<double>(paths.size());
}

// Each step that the pipeline takes for a file of a manual scan, timed alone on files
// that stay where they are, and the floor's transaction beside the pipeline's own.
void print_breakdown(const fs::path& folder, size_t count) {
  bench::make_small_files(folder, 0, count);
  std::vector<fs::path> sample;
  for (size_t i = 0; i < count; ++i) sample.push_back(folder / bench::small_file_name(i));
  std::vector<rules::FileInfo> facts;
  for (const auto& path : sample) facts.push_back(*rules::scan_file(path));
  const auto rules = db::get_rules();
  const auto folders = db::get_watched_folders();
  check(rules.has_value() && folders.has_value(), "reading the rules and folders");
  const auto rule_of_sample = rules::find_matching_rule(facts.front());
  check(rule_of_sample.has_value(), "a matching rule");
  const std::string print = sha256_of(sample.front());

  std::vector<std::pair<std::string, double>> steps;
  const auto measure = [&](std::string name, const std::function<void(const fs::path&)>& step) {
    steps.emplace_back(std::move(name), micros_per_file(sample, step));
  };
  size_t at = 0;
  const auto next_fact = [&]() -> const rules::FileInfo& { return facts[at++ % facts.size()]; };
  measure("store reads (one transaction)", [](const fs::path& p) {
    (void)operations::read_file_store(p, operations::RecordWanted::kPlacedOrRestored, true);
  });
  rules::FilesInUse in_use;  // one look serves the scan, as in the program
  measure("lock check", [&](const fs::path& p) { (void)rules::check_lock(p, in_use).locked; });
  measure("unfinished download", [](const fs::path& p) { (void)rules::unfinished_download(p); });
  measure("ignore file, twice", [](const fs::path& p) {
    (void)rules::is_file_ignored_by_tarnuignore(p);
    (void)rules::is_file_ignored_by_tarnuignore(p);
  });
  measure("file facts", [](const fs::path& p) { (void)rules::scan_file(p); });
  measure("rule choice (in memory)", [&](const fs::path&) {
    rules::FolderPaths folder_paths;  // one per file, as the scan has
    (void)rules::matching_rule(next_fact(), *rules, *folders, folder_paths);
  });
  measure("target planning", [&](const fs::path&) {
    operations::ReservedSet reserved;
    (void)operations::destination_for(next_fact(), *rule_of_sample, reserved,
                                      common::system_clock().utc_now());
  });
  measure("fingerprint", [](const fs::path& p) { (void)operations::fingerprint(p); });
  measure("record ahead (store write)", [&](const fs::path&) {
    const rules::FileInfo& file = next_fact();
    auto record = operations::action_record(file, *rule_of_sample, print, "1-2-3", "manual",
                                            common::system_clock().utc_now());
    record.destination_path = common::path_text(folder / "Sorted" / file.name);
    check(db::log_action_ahead(record, common::FileIdentity{}).has_value(), "recording ahead");
  });
  double total = 0;
  fmt::print("Where a file's time goes, step by step (us per file, {} files):\n", count);
  for (const auto& [name, micros] : steps) {
    fmt::print("  {:<30} {:7.1f}\n", name, micros);
    total += micros;
  }
  fmt::print("  {:<30} {:7.1f}\n", "sum", total);
  const double floor_writes = micros_per_file(sample, [&](const fs::path& p) {
    floor_transaction(p, folder / "Sorted" / p.filename(), print);
  });
  fmt::print("  {:<30} {:7.1f}\n", "the floor's three writes", floor_writes);
}

// ---- The look at the files in use -----------------------------------------------------

// Milliseconds of one look at the files other processes write or lock (median of five),
// which a scan takes once a second, a preview once, and the watcher's worker once per
// tick that has due files.
double look_at_files_in_use_ms(const fs::path& file) {
  struct stat st {};
  check(::stat(file.c_str(), &st) == 0, "a file to ask about");
  std::vector<double> looks;
  for (int i = 0; i < 5; ++i) {
    rules::FilesInUse in_use;
    const auto start = bench::Clock::now();
    (void)in_use.holds(st);
    looks.push_back(bench::seconds_since(start) * 1e3);
  }
  return bench::median(looks);
}

// The look on this machine as it is, then beside as many processes as a desktop session
// runs, each holding regular files open (a few for writing) as its programs do.
void print_files_in_use_look(const fs::path& folder) {
  constexpr int kProcesses = 300;
  constexpr int kReadFiles = 60;
  constexpr int kWrittenFiles = 4;
  fs::create_directories(folder);
  for (int i = 0; i < kReadFiles + kWrittenFiles; ++i) {
    const common::UniqueFd fd(
        ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  const double alone = look_at_files_in_use_ms(folder / "0");

  std::vector<pid_t> children;
  int ready[2];
  check(::pipe2(ready, O_CLOEXEC) == 0, "a pipe");
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    check(child >= 0, "starting a holder");
    if (child == 0) {
      for (int i = 0; i < kReadFiles + kWrittenFiles; ++i) {
        (void)::open((folder / std::to_string(i)).c_str(), i < kReadFiles ? O_RDONLY : O_WRONLY);
      }
      const char byte = 1;
      (void)::write(ready[1], &byte, 1);
      ::pause();
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (int p = 0; p < kProcesses; ++p) {
    char byte = 0;
    check(::read(ready[0], &byte, 1) == 1, "a holder ready");
  }
  const double busy = look_at_files_in_use_ms(folder / "0");
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  fmt::print(
      "One look at the files in use: {:.2f} ms on this machine as it is; {:.2f} ms beside {} "
      "more processes holding {} files each\n",
      alone, busy, kProcesses, kReadFiles + kWrittenFiles);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  check(count > 0 && rounds > 0, "reading the arguments (DIR COUNT ROUNDS)");

  bench::ScratchDir scratch(base);
  fs::create_directories(scratch.path() / "data");
  check(db::init_db(scratch.path() / "data").has_value(), "opening the store");
  check(db::insert_default_rules().has_value(), "the built-in rules");
  make_floor_tables();
  // The floor's tables change the schema that the store's watch on its kept rows was made
  // under, which the program's own schema never does once its store is open: the store is
  // opened again, as the program opens it.
  db::reset_for_tests();
  check(db::init_db(scratch.path() / "data").has_value(), "opening the store again");

  print_breakdown(scratch.path() / "Sample", std::min(count, kBreakdownFiles));
  print_files_in_use_look(scratch.path() / "Held");

  Program program(scratch.path());
  std::vector<double> floor_cpu_seconds;
  const long rss_before = bench::status_kib("VmRSS");
  std::vector<long> rss;
  int round = 0;
  const bench::Rounds timed = bench::interleaved_rounds(
      rounds,
      [&] {
        // The first round's scan is the one whose memory is sampled.
        return program.scan(count, round++ == 0 ? &rss : nullptr);
      },
      [&] { return floor_run(scratch.path() / "Floor", count, floor_cpu_seconds); });
  const long peak = bench::status_kib("VmHWM");

  const auto per_file = [&](double seconds) { return seconds * 1e6 / static_cast<double>(count); };
  fmt::print("\nManual scan of {} small files under the built-in rules, one file system,\n", count);
  fmt::print(
      "through \"scan_folder_cmd\" with the watcher on the \"manual\" folder (us per file):\n");
  fmt::print("  round   scan  (CPU)   floor  (CPU)   ratio\n");
  for (size_t i = 0; i < timed.ratios.size(); ++i) {
    fmt::print("  {:5}  {:5.0f}  {:5.0f}   {:5.0f}  {:5.0f}   {:5.3f}\n", i + 1,
               per_file(timed.program_seconds[i]), per_file(program.cpu_seconds[i]),
               per_file(timed.floor_seconds[i]), per_file(floor_cpu_seconds[i]), timed.ratios[i]);
  }
  fmt::print(
      "  median  {:5.0f}  {:5.0f}   {:5.0f}  {:5.0f}\n",
      per_file(bench::median(timed.program_seconds)), per_file(bench::median(program.cpu_seconds)),
      per_file(bench::median(timed.floor_seconds)), per_file(bench::median(floor_cpu_seconds)));
  fmt::print(
      "Resident memory (KiB): {} before the first scan; {} at 10 %, {} at 50 %, {} at the end "
      "of its time; peak {}.\n",
      rss_before, rss[rss.size() / 10], rss[rss.size() / 2], rss.back(), peak);
  const bool pass = timed.median_ratio() <= kAllowedSlowdown;
  fmt::print("{}: a scan costs {} its floor (allowed: median {:.2f}x)\n", pass ? "PASS" : "FAIL",
             timed.summary(), kAllowedSlowdown);
  return pass ? 0 : 1;
}
