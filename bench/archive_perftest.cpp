// Archive import of many entries of one name beside as many distinct names: the clash
// names of the staging folder must not make the import quadratic.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive.h"
#include "bench_support.h"
#include "support/archive_writer.h"

namespace {

namespace fs = std::filesystem;

// Builds two zip archives with the same number of equally small files, times their extraction in
// alternating rounds and compares the best times. In one archive every file has the same name in a
// folder of its own, in the other each name is different, so the ratio shows what the repeated
// name costs. The exit code is 0 when the ratio is within the limit, 1 when it is above it and 2
// when an import fails.
constexpr int kRounds = 3;
// 0.28 s against 0.20 s is a ratio of 1.4 and passes; 0.32 s against 0.20 s is 1.6 and fails.
constexpr double kAllowedSlowdown = 1.5;

// Seconds for unpacking the archive; the staging folder goes with the scratch folder.
double time_import(const fs::path& zip) {
  const auto start = bench::Clock::now();
  const auto extracted = archive::extract_archive(zip, common::system_clock());
  // The clock is read before the result is checked and the staging folder deleted, so the deletion
  // is not part of the figure.
  const double seconds = bench::seconds_since(start);
  if (!extracted) {
    fmt::print(stderr, "import of {} failed: {}\n", zip.string(), extracted.error());
    std::exit(2);
  }
  std::error_code ignored;
  fs::remove_all(extracted->staging_folder, ignored);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8000;

  bench::ScratchDir scratch(base);
  ::setenv("XDG_CACHE_HOME", (scratch.path() / "cache").c_str(), 1);
  std::vector<testing_support::ArchiveEntry> same, distinct;
  for (size_t i = 0; i < count; ++i) {
    same.emplace_back(fmt::format("d{}/same.txt", i), "small file\n");
    distinct.emplace_back(fmt::format("d{}/name-{}.txt", i, i), "small file\n");
  }
  const fs::path same_zip = scratch.path() / "same.zip";
  const fs::path distinct_zip = scratch.path() / "distinct.zip";
  testing_support::write_archive(same_zip, testing_support::ArchiveKind::kZip, same);
  testing_support::write_archive(distinct_zip, testing_support::ArchiveKind::kZip, distinct);

  // Starting at infinity lets the first round replace both values. The minimum is kept because
  // other load on the machine can only lengthen a run.
  double best_same = std::numeric_limits<double>::infinity();
  double best_distinct = best_same;
  for (int round = 0; round < kRounds; ++round) {
    best_same = std::min(best_same, time_import(same_zip));
    best_distinct = std::min(best_distinct, time_import(distinct_zip));
  }

  fmt::print("Unpacking {} zip entries, best of {} rounds\n", count, kRounds);
  for (const auto& [name, seconds] :
       {std::pair{"one name (same.txt)", best_same}, std::pair{"distinct names", best_distinct}}) {
    fmt::print("  {:<22} {:8.3f} s  {:8.2f} us per entry\n", name, seconds,
               seconds * 1e6 / static_cast<double>(count));
  }
  const double ratio = best_same / best_distinct;
  const bool pass = ratio <= kAllowedSlowdown;
  fmt::print("{}: one name takes {:.2f}x the time of distinct names (allowed: {:.1f}x)\n",
             pass ? "PASS" : "FAIL", ratio, kAllowedSlowdown);
  return pass ? 0 : 1;
}
