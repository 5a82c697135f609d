// A preview of a folder of many small files through the command path, against the floor
// of reading and hashing every file, judged by CPU time; then what a plan of 100,000
// files holds in memory, and whether that memory is given back when the plan is discarded
// or expires.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "commands/commands.h"
#include "db/db.h"
#include "lib/app_state.h"
#include "lib/headless_app.h"
#include "operations/operations.h"
#include "rules/rules.h"
#include "watcher/watcher.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr double kAllowedSlowdown = 4.0;
constexpr int kRounds = 7;
constexpr size_t kMemoryFiles = 100'000;
constexpr double kAllowedBytesPerEntry = 1024;
// What a discarded or expired plan may leave resident, as a share of what the process
// grew by while the plan was held: the allocator's bookkeeping and pages it cannot hand
// back whole, not the plan.
constexpr double kAllowedLeftover = 0.10;

void check(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{} failed\n", what);
  std::exit(2);
}

// The bytes the allocator has handed out and not yet been given back, in every arena,
// the blocks it maps one by one (large arrays) included.
size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// One command as the page sends it, its answer as the page receives it: the text that
// every caller of the command writes out to pass it on. The answer is dropped once it is
// text, as the callers drop it.
std::string call_text(const commands::Services& services, std::string_view name, const Json& args) {
  std::promise<commands::Answer> answered;
  check(commands::handle_command(name, args, services,
                                 [&](commands::Answer a) { answered.set_value(std::move(a)); }),
        "a known command");
  commands::Answer answer = answered.get_future().get();
  if (!answer) {
    fmt::print(stderr, "{}: {}\n", name, answer.error());
    std::exit(2);
  }
  std::string text = answer->text();
  check(!text.empty(), "the answer's text");
  return text;
}

// The answer's value, read back from its text as the page reads it.
Json call(const commands::Services& services, std::string_view name, const Json& args) {
  return Json::parse(call_text(services, name, args));
}

// A preview of every watched folder, timed from the call to its answer's text; the text
// is read back afterwards, and the plan is discarded.
bench::Spent timed_preview(const commands::Services& services, size_t expected) {
  const bench::Stamp start;
  const std::string text = call_text(services, "preview_cmd", Json::object());
  const bench::Spent spent = bench::spent_since(start);
  const Json planned = Json::parse(text);
  check(planned["entries"].size() == expected, "a preview of every file");
  call(services, "discard_preview_cmd", {{"id", planned["id"]}});
  return spent;
}

// What a preview cannot avoid: listing the folder, then reading and hashing each file.
bench::Spent read_and_hash(const fs::path& folder, size_t expected) {
  const bench::Stamp start;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  std::string buffer(64 * 1024, '\0');
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0 && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1, "open");
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) {
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
    }
    unsigned int length = 0;
    check(got == 0 && EVP_DigestFinal_ex(context.get(), digest, &length) == 1, "read and hash");
    ::close(fd);
    ++files;
  }
  check(files == expected, "a floor over every file");
  return bench::spent_since(start);
}

// The timed previews run as in the program: the watcher watches the folder, and its
// start-up scan has put every file on the waiting list before the first round. This
// program state, its watcher with it, ends with the rounds. The CPU time counts every
// thread: the blocking pool's, which runs the command, and the watcher's beside it.
bench::CpuRounds time_previews(const fs::path& folder, size_t count) {
  lib::AppState state;
  commands::BlockingPool pool;
  const auto app =
      std::make_shared<lib::HeadlessApp>(nullptr, lib::HeadlessApp::History::kStreamed);
  const commands::Services services{app, &state, &pool, ""};
  {
    std::lock_guard watching(state.watcher_mutex);
    check(state.watcher->watch_folders(app).has_value(), "watching the folder");
    state.watcher->finish_initial_scans();
  }
  // Both read the files from the page cache from the first round on.
  (void)read_and_hash(folder, count);
  return bench::interleaved_cpu_rounds(
      kRounds, [&] { return timed_preview(services, count); },
      [&] { return read_and_hash(folder, count); });
}

// What the store's and the engine's contracts ask of every previewed file, each part
// timed alone over the folder's files (the median of three passes): the store read (one
// read transaction for all the files, as a preview reads it), the ignore file's list
// (read again only when the file changed), the lock check (an open for writing) and the
// fingerprint. Their sum against the floor tells how far down the preview can come.
void print_mandated_work(const fs::path& folder, double floor_seconds, size_t count) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  const auto micros_per_file = [&](const std::function<void()>& every_file) {
    std::vector<double> passes;
    for (int pass = 0; pass < 3; ++pass) {
      const auto start = bench::Clock::now();
      every_file();
      passes.push_back(bench::seconds_since(start) * 1e6 / static_cast<double>(files.size()));
    }
    return bench::median(passes);
  };
  const auto each = [&](std::function<void(const fs::path&)> step) {
    return [&files, step = std::move(step)] {
      for (const auto& path : files) step(path);
    };
  };
  // One look at the files in use serves the whole preview, as it does in the program.
  rules::FilesInUse in_use;
  const std::pair<const char*, std::function<void()>> parts[] = {
      {"store read, once for all the files",
       [&] { (void)operations::FilesStoreView(files, operations::RecordWanted::kPlaced); }},
      {"ignore file",
       each([](const fs::path& p) { (void)rules::is_file_ignored_by_tarnuignore(p); })},
      {"lock check (open for writing, writers)",
       each([&](const fs::path& p) { (void)rules::check_lock(p, in_use).locked; })},
      {"unfinished download (given paths only)",
       each([](const fs::path& p) { (void)rules::unfinished_download(p); })},
      {"fingerprint (open, read, SHA-256)",
       each([](const fs::path& p) { (void)operations::fingerprint(p); })},
  };
  const double floor = floor_seconds * 1e6 / static_cast<double>(count);
  fmt::print("What every previewed file must cost, each part alone (us per file):\n");
  double total = 0;
  for (const auto& [name, step] : parts) {
    const double micros = micros_per_file(step);
    fmt::print("  {:<40} {:6.1f}\n", name, micros);
    total += micros;
  }
  fmt::print("  {:<40} {:6.1f}  ({:.2f}x the floor of {:.1f} us)\n", "sum", total, total / floor,
             floor);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const size_t memory_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : kMemoryFiles;

  bench::ScratchDir scratch(base);
  const fs::path review = scratch.path() / "Review";
  fs::create_directories(scratch.path() / "data");
  check(db::init_db(scratch.path() / "data").has_value(), "opening the store");
  check(db::insert_default_rules().has_value(), "the built-in rules");
  check(db::add_watched_folder(review.string(), "manual").has_value(), "watching a folder");
  bench::make_small_files(review, 0, count);
  ::sync();

  // The program's clock is one the benchmark moves, so that a plan can expire.
  auto clock = std::make_shared<common::ManualClock>();
  watcher::WatcherOptions options;
  options.clock = clock;
  lib::AppState state(options);
  commands::BlockingPool pool;
  const commands::Services services{std::make_shared<lib::HeadlessApp>(), &state, &pool, ""};

  const std::string load_before = bench::load_average();
  const bench::CpuRounds rounds = time_previews(review, count);
  const double program = bench::median(rounds.wall.program_seconds);
  const double floor = bench::median(rounds.wall.floor_seconds);
  const auto per_file = [count](const std::vector<double>& seconds) {
    return bench::median(seconds) * 1e6 / static_cast<double>(count);
  };
  fmt::print("Preview of {} small files in a \"manual\" folder under the built-in rules\n", count);
  fmt::print(
      "  preview_cmd, to its answer's text   median {:7.3f} s  {:7.1f} us per file, CPU {:7.1f}\n",
      program, per_file(rounds.wall.program_seconds), per_file(rounds.cpu.program_seconds));
  fmt::print(
      "  floor: list, read and SHA-256 each  median {:7.3f} s  {:7.1f} us per file, CPU {:7.1f}\n",
      floor, per_file(rounds.wall.floor_seconds), per_file(rounds.cpu.floor_seconds));
  fmt::print("  wall time: {}\n", rounds.wall.summary());
  const bool fast = rounds.cpu.median_ratio() <= kAllowedSlowdown;
  fmt::print(
      "{}: a preview costs {} of the floor's CPU time (allowed: {:.1f}x; wall time median "
      "{:.2f}x; load average {} -> {})\n",
      fast ? "PASS" : "FAIL", rounds.cpu.summary(), kAllowedSlowdown, rounds.wall.median_ratio(),
      load_before, bench::load_average());
  print_mandated_work(review, floor, count);

  bench::make_small_files(review, count, memory_count);
  ::sync();
  (void)::malloc_trim(0);
  const long rss_before = bench::status_kib("VmRSS");
  const size_t heap_before = heap_in_use();
  const auto start = bench::Clock::now();
  const std::string held_id = call(services, "preview_cmd", Json::object())["id"];
  const double seconds = bench::seconds_since(start);
  // The program's callers give back what a large answer freed once it is sent.
  commands::give_back_after_answer(commands::kLargeAnswerText);
  const size_t heap_held = heap_in_use();
  const long rss_held = bench::status_kib("VmRSS");
  call(services, "discard_preview_cmd", {{"id", held_id}});
  const long rss_discarded = bench::status_kib("VmRSS");

  // A plan left to expire: the next preview, of no file at all, drops it.
  (void)call(services, "preview_cmd", Json::object())["id"];
  clock->advance(std::chrono::seconds(1801));
  (void)call(services, "preview_cmd", {{"paths", Json::array()}});
  const long rss_expired = bench::status_kib("VmRSS");

  const double per_entry =
      static_cast<double>(heap_held - heap_before) / static_cast<double>(memory_count);
  fmt::print("Plan of {} files ({:.1f} s to its answer):\n", memory_count, seconds);
  fmt::print("  heap held by the plan   {:8.0f} bytes per entry\n", per_entry);
  fmt::print(
      "  resident (KiB)          {} before, {} while held, {} after discard, {} after "
      "expiry\n",
      rss_before, rss_held, rss_discarded, rss_expired);
  const bool small = per_entry <= kAllowedBytesPerEntry;
  fmt::print("{}: a planned entry holds {:.0f} bytes (allowed: {:.0f})\n", small ? "PASS" : "FAIL",
             per_entry, kAllowedBytesPerEntry);
  const long left_discarded = rss_discarded - rss_before;
  const long left_expired = rss_expired - rss_before;
  const long allowed =
      static_cast<long>(kAllowedLeftover * static_cast<double>(rss_held - rss_before));
  const bool given_back = left_discarded <= allowed && left_expired <= allowed;
  fmt::print(
      "{}: {} KiB stay resident after discard, {} KiB after expiry (allowed: {} KiB, "
      "{:.0f} % of the {} KiB it grew by)\n",
      given_back ? "PASS" : "FAIL", left_discarded, left_expired, allowed, kAllowedLeftover * 100,
      rss_held - rss_before);
  return fast && small && given_back ? 0 : 1;
}
