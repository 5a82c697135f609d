// The ignore-file check that every file considered makes, and a manual scan of a folder,
// beside an ignore file of a hundred megabytes, against the same beside none and beside
// an ordinary one of a few lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "db/db.h"
#include "ignore/ignore.h"
#include "operations/operations.h"
#include "rules/rules.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scan beside the huge ignore file may cost this many times one beside none: it reads
// the file's first part once and then matches each name against its patterns.
constexpr double kAllowedSlowdown = 3.0;

void check(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{} failed\n", what);
  std::exit(2);
}

// An ignore file of `megabytes` of lines that list no file of the scan.
void write_huge_ignore_file(const fs::path& folder, size_t megabytes) {
  const int fd = ::open((folder / ".tarnuignore").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0, "creating the huge ignore file");
  std::string block;
  for (size_t line = 0; block.size() < (1u << 20); ++line) {
    block += fmt::format("never-listed-{:08}.bin\n", line);
  }
  for (size_t written = 0; written < megabytes << 20; written += block.size()) {
    check(::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()),
          "writing the huge ignore file");
  }
  check(::close(fd) == 0, "closing the huge ignore file");
}

// Microseconds per call of the check over `count` names of the folder.
double micros_per_check(const fs::path& folder, size_t count) {
  const auto start = bench::Clock::now();
  for (size_t i = 0; i < count; ++i) {
    (void)rules::is_file_ignored_by_tarnuignore(folder / bench::small_file_name(i));
  }
  return bench::seconds_since(start) * 1e6 / static_cast<double>(count);
}

// Microseconds per file of a manual scan of `count` new files in the folder.
double micros_per_scanned_file(const fs::path& folder, size_t count, size_t round) {
  bench::make_small_files(folder / "new", round * count, (round + 1) * count);
  for (size_t i = round * count; i < (round + 1) * count; ++i) {
    fs::rename(folder / "new" / bench::small_file_name(i), folder / bench::small_file_name(i));
  }
  ::sync();
  const bench::QuietStandardError quiet;
  const auto start = bench::Clock::now();
  const auto scanned = rules::scan_folder_in_run(
      folder, operations::new_run_id(common::system_clock()), "manual", common::system_clock());
  const double seconds = bench::seconds_since(start);
  check(scanned.has_value(), "the scan");
  return seconds * 1e6 / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const size_t megabytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  check(count > 0 && megabytes > 0 && rounds > 0, "reading the arguments (DIR COUNT MB ROUNDS)");

  bench::ScratchDir scratch(base);
  fs::create_directories(scratch.path() / "data");
  check(db::init_db(scratch.path() / "data").has_value(), "opening the store");
  check(db::insert_default_rules().has_value(), "the built-in rules");

  const fs::path none = scratch.path() / "None";
  const fs::path ordinary = scratch.path() / "Ordinary";
  const fs::path huge = scratch.path() / "Huge";
  for (const auto& folder : {none, ordinary, huge}) fs::create_directories(folder);
  check(ignore::save_tarnuignore(ordinary.string(),
                                 {"*.part", "Thumbs.db", "desktop.ini", "keep-*", "private/"})
            .has_value(),
        "the ordinary ignore file");
  write_huge_ignore_file(huge, megabytes);
  // A list read right after its file changed is read again for a moment (see
  // ignore_file.cpp); both are measured.
  const auto written = bench::Clock::now();
  const double first = micros_per_check(huge, 1);
  const double at_once = micros_per_check(huge, 10);
  const double fresh_for = bench::seconds_since(written);
  std::this_thread::sleep_for(200ms);

  fmt::print("The ignore check of one file (us), beside an ignore file of {} MB:\n", megabytes);
  fmt::print("  first read of the huge file       {:10.1f}\n", first);
  fmt::print("  next 10, within {:4.0f} ms of writing {:10.1f}\n", fresh_for * 1e3, at_once);
  const double check_none = micros_per_check(none, count);
  const double check_ordinary = micros_per_check(ordinary, count);
  const double check_huge = micros_per_check(huge, count);
  fmt::print("  no ignore file                    {:10.1f}\n", check_none);
  fmt::print("  an ordinary one (5 patterns)      {:10.1f}\n", check_ordinary);
  fmt::print("  the huge one, once it stood       {:10.1f}\n", check_huge);

  std::vector<double> scan_none;
  std::vector<double> scan_ordinary;
  std::vector<double> scan_huge;
  for (int round = 0; round < rounds; ++round) {
    const auto r = static_cast<size_t>(round);
    scan_none.push_back(micros_per_scanned_file(none, count, r));
    scan_ordinary.push_back(micros_per_scanned_file(ordinary, count, r));
    scan_huge.push_back(micros_per_scanned_file(huge, count, r));
  }
  const double ratio = bench::median(scan_huge) / bench::median(scan_none);
  fmt::print(
      "\nManual scan of {} small files under the built-in rules (us per file, median of {}):\n",
      count, rounds);
  fmt::print("  no ignore file {:8.0f}\n  ordinary       {:8.0f}\n  huge           {:8.0f}\n",
             bench::median(scan_none), bench::median(scan_ordinary), bench::median(scan_huge));
  const bool pass = ratio <= kAllowedSlowdown;
  fmt::print(
      "{}: beside the huge ignore file a scan costs {:.2f}x one beside none (allowed: {:.1f}x)\n",
      pass ? "PASS" : "FAIL", ratio, kAllowedSlowdown);
  return pass ? 0 : 1;
}
