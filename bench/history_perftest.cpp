// History queries over a large action log: the whole log read and filtered in memory.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench_support.h"
#include "db/sqlite_statement.h"
#include "operations/operations.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr double kTargetSeconds = 0.100;

// A log of the shape a long-used installation has: mostly ASCII names, some with accents
// and other scripts, a handful of rules and extensions, one run id per ten records.
bool fill_log(size_t count) {
  static const char* const kStems[] = {"invoice",    "IMG_",   "Überweisung", "scan",    "report",
                                       "Screenshot", "résumé", "заметки",     "holiday", "setup"};
  static const char* const kExtensions[] = {"pdf", "jpg", "JPG", "png", "docx", "zip", "", "mp4"};
  static const char* const kRules[] = {"Documents", "Photos", "Archives", "Videos", "Installers"};
  db::StoreLock store;
  sqlite3* connection = store.connection();
  auto filled = db::sql::in_write_transaction(store, [&]() -> common::Status {
    const common::UtcTime start{std::chrono::sys_days{std::chrono::year{2025} / 1 / 1}};
    for (size_t i = 0; i < count; ++i) {
      // A statement per row, as the store writes them: a used one keeps its old values.
      auto insert = db::sql::Statement::prepare(
          connection,
          "INSERT INTO action_logs (timestamp, source_path, destination_path, action, file_name, "
          "file_type, undone, run_id, trigger, file_extension, file_size, fingerprint) VALUES (?1, "
          "?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11)");
      if (!insert) return tl::unexpected(insert.error());
      const std::string extension = kExtensions[i % std::size(kExtensions)];
      const std::string name = fmt::format("{}{:06}{}{}", kStems[i % std::size(kStems)], i,
                                           extension.empty() ? "" : ".", extension);
      const auto at = start + std::chrono::seconds(i * 300);
      insert->bind(1, common::format_rfc3339(at, common::UtcSuffix::kZeroOffset))
          .bind(2, "/home/user/Downloads/" + name)
          .bind(3, fmt::format("/home/user/Sorted/{}/{}", kRules[i % std::size(kRules)], name))
          .bind(4, "move")
          .bind(5, name)
          .bind(6, kRules[i % std::size(kRules)])
          .bind(7, fmt::format("{}-4242-{}", 1735689600000000 + i / 10, i / 10))
          .bind(8, "automatic")
          .bind(9, extension)
          .bind(10, static_cast<int64_t>(1000 + i))
          .bind(11, std::string(64, "0123456789abcdef"[i % 16]));
      if (auto done = insert->run(); !done) return done;
    }
    return {};
  });
  if (!filled) fmt::print(stderr, "cannot fill the log: {}\n", filled.error());
  return filled.has_value();
}

struct Timing {
  double best = std::numeric_limits<double>::infinity();
  double worst = 0;
  size_t matches = 0;
};

template <class Query>
Timing time_query(Query query) {
  Timing timing;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = bench::Clock::now();
    const size_t matches = query();
    const double seconds = bench::seconds_since(start);
    timing.best = std::min(timing.best, seconds);
    timing.worst = std::max(timing.worst, seconds);
    timing.matches = matches;
  }
  return timing;
}

size_t count_history(const operations::HistoryFilter& filter) {
  auto found = operations::history(filter);
  if (!found) {
    fmt::print(stderr, "history failed: {}\n", found.error());
    std::exit(2);
  }
  return found->size();
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;

  bench::ScratchDir scratch(base);
  if (auto opened = db::init_db(scratch.path()); !opened) {
    fmt::print(stderr, "cannot open a store in {}: {}\n", scratch.path().string(), opened.error());
    return 2;
  }
  if (!fill_log(count)) return 2;

  struct Query {
    const char* name;
    operations::HistoryFilter filter;
    // The unfiltered query hands all 100,000 records to the page; its time is reported,
    // the target is for the filtered ones the history tab sends.
    bool judged = true;
  };
  const Query queries[] = {
      {"no filter (reported only)", {}, false},
      {"extension \"..JPG\"", {.extension = "..JPG"}},
      {"text \"invoice\"", {.query = "invoice"}},
      {"text \"ÜBER\" (non-ASCII)", {.query = "ÜBER"}},
      {"rule, text and a month",
       {.query = "scan",
        .rule = "video",
        .from = "2025-03-01T00:00:00+01:00",
        .to = "2025-03-31T23:59:59+02:00"}},
  };

  fmt::print("History queries over {} action-log records, best and worst of {} rounds\n", count,
             kRounds);
  // The floor: SQLite stepping through the same rows and handing out every column's
  // text, with nothing kept.
  const Timing bare = time_query([] {
    db::StoreLock store;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(store.connection(),
                       "SELECT id, timestamp, source_path, destination_path, action, file_name, "
                       "file_type, undone, run_id, trigger, file_extension, file_size, fingerprint "
                       "FROM action_logs ORDER BY id DESC LIMIT -1",
                       -1, &select, nullptr);
    size_t rows = 0;
    for (; sqlite3_step(select) == SQLITE_ROW; ++rows) {
      for (int column = 0; column < 13; ++column) {
        (void)sqlite3_column_text(select, column);
        (void)sqlite3_column_bytes(select, column);
      }
    }
    sqlite3_finalize(select);
    return rows;
  });
  fmt::print("  {:<32} {:7.1f} ms  {:7.1f} ms  {:6} records\n", "bare SQLite read", bare.best * 1e3,
             bare.worst * 1e3, bare.matches);
  const Timing read = time_query([] {
    auto logs = db::get_recent_logs(-1);
    return logs ? logs->size() : 0;
  });
  fmt::print("  {:<32} {:7.1f} ms  {:7.1f} ms  {:6} records\n", "read only (get_recent_logs)",
             read.best * 1e3, read.worst * 1e3, read.matches);
  bool pass = true;
  for (const auto& q : queries) {
    const Timing timing = time_query([&] { return count_history(q.filter); });
    fmt::print("  {:<32} {:7.1f} ms  {:7.1f} ms  {:6} matches\n", q.name, timing.best * 1e3,
               timing.worst * 1e3, timing.matches);
    if (q.judged) pass = pass && timing.best <= kTargetSeconds;
  }
  fmt::print("{}: every filtered history query answers within {:.0f} ms (best of {})\n",
             pass ? "PASS" : "FAIL", kTargetSeconds * 1e3, kRounds);
  return pass ? 0 : 1;
}
