// History over a large action log: history_cmd from the page's call to its answer line,
// against the sqlite3 shell writing the same rows as JSON, and the queries inside the
// process beside the bare read of the log.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench_support.h"
#include "commands/commands.h"
#include "db/sqlite_statement.h"
#include "lib/headless_app.h"
#include "operations/operations.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr int kAnswerRounds = 9;
// history_cmd to its answer line, against sqlite3 -json writing the same rows: the
// median ratio of the interleaved rounds.
constexpr double kTargetRatio = 1.5;

// The columns of a record, in the order of its JSON form.
constexpr const char* kColumns =
    "id, timestamp, source_path, destination_path, action, file_name, file_type, undone, "
    "run_id, trigger, file_extension, file_size, fingerprint";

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

// history_cmd as the page's calls arrive, through the command table, to its answer line
// as the command tool writes it: {"ok":[...]}.
std::string history_answer_line(const common::Json& filter) {
  static const commands::Services services{std::make_shared<lib::HeadlessApp>(), nullptr, nullptr,
                                           ""};
  std::optional<commands::Answer> answer;
  const bool known = commands::handle_command("history_cmd", {{"filter", filter}}, services,
                                              [&](commands::Answer a) { answer = std::move(a); });
  if (!known || !answer || !*answer) {
    fmt::print(stderr, "history_cmd failed: {}\n", answer && !*answer ? answer->error() : "");
    std::exit(2);
  }
  std::string line = R"({"ok":)";
  (*answer)->append_text(line);
  line += '}';
  return line;
}

// The sqlite3 shell writing the rows as JSON, read whole from its output.
std::string sqlite_json(const fs::path& store, const std::string& where) {
  auto written = bench::run_program(
      {"sqlite3", "-readonly", "-json", store.string(),
       fmt::format("SELECT {} FROM action_logs {} ORDER BY id DESC", kColumns, where)});
  if (!written) {
    fmt::print(stderr, "sqlite3 -json failed (Debian: apt-get install sqlite3)\n");
    std::exit(2);
  }
  return std::move(*written);
}

// The answer and the shell's rows are the same records, in the same order.
void check_same_rows(const std::string& answer_line, const std::string& shell_rows) {
  const common::Json answered = common::Json::parse(answer_line).at("ok");
  const common::Json rows = common::Json::parse(shell_rows);
  bool same = answered.size() == rows.size();
  for (size_t k = 0; same && k < rows.size(); ++k) {
    same = answered[k].at("id") == rows[k].at("id") &&
           answered[k].at("file_name") == rows[k].at("file_name");
  }
  if (!same) {
    fmt::print(stderr, "history_cmd answered {} records, sqlite3 wrote {} rows: not the same\n",
               answered.size(), rows.size());
    std::exit(2);
  }
}

struct AnswerFigures {
  bench::Rounds rounds;
  size_t records = 0;
  size_t answer_bytes = 0;
};

AnswerFigures time_answer(const fs::path& store, const common::Json& filter,
                          const std::string& where) {
  AnswerFigures figures;
  const std::string line = history_answer_line(filter);
  check_same_rows(line, sqlite_json(store, where));
  figures.records = common::Json::parse(line).at("ok").size();
  figures.answer_bytes = line.size();
  figures.rounds = bench::interleaved_rounds(
      kAnswerRounds,
      [&] {
        const auto start = bench::Clock::now();
        const std::string answered = history_answer_line(filter);
        const double seconds = bench::seconds_since(start);
        if (answered.size() != figures.answer_bytes) std::exit(2);
        return seconds;
      },
      [&] {
        const auto start = bench::Clock::now();
        const std::string rows = sqlite_json(store, where);
        const double seconds = bench::seconds_since(start);
        if (rows.empty()) std::exit(2);
        return seconds;
      });
  return figures;
}

void print_answer(const char* name, const AnswerFigures& figures) {
  fmt::print("  {:<24} {:6} records, {:5.1f} MB: median {:6.1f} ms against {:6.1f} ms, {}\n", name,
             figures.records, figures.answer_bytes / 1e6,
             bench::median(figures.rounds.program_seconds) * 1e3,
             bench::median(figures.rounds.floor_seconds) * 1e3, figures.rounds.summary());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = bench::scratch_base(argc, argv);
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;

  bench::ScratchDir scratch(base);
  if (auto opened = db::init_db(scratch.path()); !opened) {
    fmt::print(stderr, "cannot open a store in {}: {}\n", scratch.path().string(), opened.error());
    return 2;
  }
  if (!fill_log(count)) return 2;

  // The query alone, without its answer: what the filters cost beside the bare read.
  struct Query {
    const char* name;
    operations::HistoryFilter filter;
  };
  const Query queries[] = {
      {"no filter", {}},
      {"extension \"..JPG\"", {.extension = "..JPG"}},
      {"text \"invoice\"", {.query = "invoice"}},
      {"text \"ÜBER\" (non-ASCII)", {.query = "ÜBER"}},
      {"rule, text and a month",
       {.query = "scan",
        .rule = "video",
        .from = "2025-03-01T00:00:00+01:00",
        .to = "2025-03-31T23:59:59+02:00"}},
  };

  fmt::print("load average {} at the start\n", bench::load_average());
  // The history tab always sends a filter; this one answers a quarter of the log.
  fmt::print(
      "history_cmd over {} action-log records to its answer line, against sqlite3 -json "
      "writing the same rows ({} interleaved rounds)\n",
      count, kAnswerRounds);
  const fs::path store = scratch.path() / "tarnu.db";
  const AnswerFigures judged =
      time_answer(store, {{"extension", "..JPG"}}, "WHERE file_extension = 'JPG' COLLATE NOCASE");
  print_answer("extension \"..JPG\"", judged);
  const AnswerFigures unfiltered = time_answer(store, common::Json::object(), "");
  print_answer("no filter (reported only)", unfiltered);

  fmt::print("History queries inside the process, best and worst of {} rounds\n", kRounds);
  // The floor: SQLite stepping through the same rows and handing out every column's
  // text, with nothing kept.
  const Timing bare = time_query([] {
    db::StoreLock store;
    sqlite3_stmt* select = nullptr;
    const std::string sql =
        fmt::format("SELECT {} FROM action_logs ORDER BY id DESC LIMIT -1", kColumns);
    sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &select, nullptr);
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
  for (const auto& q : queries) {
    const Timing timing = time_query([&] { return count_history(q.filter); });
    fmt::print("  {:<32} {:7.1f} ms  {:7.1f} ms  {:6} matches\n", q.name, timing.best * 1e3,
               timing.worst * 1e3, timing.matches);
  }
  // The judged query's answer text, written straight and, as before, through a tree of
  // the records.
  const Timing straight = time_query([] {
    return history_answer_line({{"extension", "..JPG"}}).size();
  });
  fmt::print("  {:<32} {:7.1f} ms  {:7.1f} ms  {:6} bytes\n", "\"..JPG\" answer written straight",
             straight.best * 1e3, straight.worst * 1e3, straight.matches);
  const Timing tree = time_query([] {
    auto found = operations::history({.extension = "..JPG"});
    if (!found) std::exit(2);
    return db::compact_text(common::Json{{"ok", db::to_json(*found)}}).size();
  });
  fmt::print("  {:<32} {:7.1f} ms  {:7.1f} ms  {:6} bytes\n", "\"..JPG\" answer through a tree",
             tree.best * 1e3, tree.worst * 1e3, tree.matches);
  fmt::print("load average {} at the end\n", bench::load_average());

  const bool pass = judged.rounds.median_ratio() <= kTargetRatio;
  fmt::print(
      "{}: history_cmd with one filter answers within {:.1f}x of sqlite3 -json writing the same "
      "rows, {}\n",
      pass ? "PASS" : "FAIL", kTargetRatio, judged.rounds.summary());
  return pass ? 0 : 1;
}
