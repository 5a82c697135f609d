// Moving many small files on one file system: the no-overwrite mover beside a bare
// link and unlink loop.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "operations/operations.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;
constexpr double kAllowedSlowdown = 1.5;

// The names must be distinct and not yet in the folder: O_EXCL makes an existing file an error,
// and the first error ends the loop with false, leaving the files made so far in place.
bool make_files(const fs::path& folder, const std::vector<std::string>& names) {
  fs::create_directories(folder);
  for (const auto& name : names) {
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // 11 is the length of the text in bytes, ten characters and the newline; a short write counts
    // as a failure too, so the number must change with the text.
    if (fd < 0 || ::write(fd, "small file\n", 11) != 11 || ::close(fd) != 0) return false;
  }
  return true;
}

// Seconds for moving every file from `from` to `to` with the given mover.
template <class Mover>
double time_moves(const fs::path& from, const fs::path& to, const std::vector<std::string>& names,
                  Mover move) {
  // All paths are joined before the clock starts, so the time covers the moves and not the
  // building of strings.
  std::vector<fs::path> sources, targets;
  for (const auto& name : names) {
    sources.push_back(from / name);
    targets.push_back(to / name);
  }
  const auto start = bench::Clock::now();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!move(sources[i], targets[i])) {
      fmt::print(stderr, "move of {} failed\n", sources[i].string());
      // Status 2 means that nothing could be measured, as opposed to 1 for a mover that is too
      // slow.
      std::exit(2);
    }
  }
  return bench::seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;

  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back(fmt::format("file-{:05}.txt", i));

  const auto mover = [](const fs::path& source, const fs::path& target) {
    return operations::move_without_overwrite(source, target).has_value();
  };
  const auto bare = [](const fs::path& source, const fs::path& target) {
    // link fails when the target exists, so this loop does not overwrite either; unlink runs only
    // after link has succeeded, so the file keeps at least one name throughout.
    return ::link(source.c_str(), target.c_str()) == 0 && ::unlink(source.c_str()) == 0;
  };

  // Starting from infinity, the first round's time replaces it without a special case.
  double best_mover = std::numeric_limits<double>::infinity();
  double best_bare = best_mover;
  for (int round = 0; round < kRounds; ++round) {
    // Fresh folders each round, so that both loops meet folders of the same size; the
    // target folder exists beforehand in both cases.
    bench::ScratchDir scratch(base);
    const fs::path a = scratch.path() / "a", b = scratch.path() / "b";
    const fs::path c = scratch.path() / "c", d = scratch.path() / "d";
    if (!make_files(a, names) || !make_files(c, names)) {
      fmt::print(stderr, "cannot create the sample files in {}\n", base.string());
      return 2;
    }
    fs::create_directories(b);
    fs::create_directories(d);
    ::sync();
    // The loop that runs first alternates, so that neither one gains in every round from what the
    // other left in the caches.
    if (round % 2 == 0) {
      best_mover = std::min(best_mover, time_moves(a, b, names, mover));
      best_bare = std::min(best_bare, time_moves(c, d, names, bare));
    } else {
      best_bare = std::min(best_bare, time_moves(c, d, names, bare));
      best_mover = std::min(best_mover, time_moves(a, b, names, mover));
    }
  }

  fmt::print("Moving {} small files on one file system, best of {} rounds\n", count, kRounds);
  for (const auto& [name, seconds] :
       {std::pair{"move_without_overwrite", best_mover}, std::pair{"link + unlink", best_bare}}) {
    // For example, 0.25 s for 10000 files is 25 us per file.
    fmt::print("  {:<26} {:8.3f} s  {:8.2f} us per file\n", name, seconds,
               seconds * 1e6 / static_cast<double>(count));
  }
  // The best times are compared, which may come from different rounds: 0.28 s against 0.20 s gives
  // 1.4 and passes, 0.32 s gives 1.6 and fails.
  const double ratio = best_mover / best_bare;
  const bool pass = ratio <= kAllowedSlowdown;
  fmt::print("{}: move_without_overwrite takes {:.2f}x the bare loop's time (allowed: {:.1f}x)\n",
             pass ? "PASS" : "FAIL", ratio, kAllowedSlowdown);
  return pass ? 0 : 1;
}
