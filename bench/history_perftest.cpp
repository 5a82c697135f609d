// History over a large action log: history_cmd from the page's call to its answer line,
// against the sqlite3 shell writing the same rows as JSON by CPU time, for every
// combination of the filter's fields, and the queries inside the process beside the bare
// read of the log.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "bench_support.h"
#include "commands/commands.h"
#include "db/sqlite_statement.h"
#include "lib/headless_app.h"
#include "operations/operations.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr int kAnswerRounds = 7;
// history_cmd to its answer line, against sqlite3 -json writing the same rows: the
// median ratio of their CPU times over the interleaved rounds, for every combination of
// the filter's fields.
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
// `cpu_seconds`, when given, receives the shell's CPU time.
std::string sqlite_json(const fs::path& store, const std::string& where,
                        double* cpu_seconds = nullptr) {
  auto written = bench::run_program(
      {"sqlite3", "-readonly", "-json", store.string(),
       fmt::format("SELECT {} FROM action_logs {} ORDER BY id DESC", kColumns, where)},
      cpu_seconds);
  if (!written) {
    fmt::print(stderr, "sqlite3 -json failed (Debian: apt-get install sqlite3)\n");
    std::exit(2);
  }
  return std::move(*written);
}

// The answer and the shell's rows are the same records, in the same order.
void check_same_rows(const std::string& answer_line, const std::string& shell_rows) {
  const common::Json answered = common::Json::parse(answer_line).at("ok");
  // The shell writes nothing at all for no rows.
  const common::Json rows =
      shell_rows.empty() ? common::Json::array() : common::Json::parse(shell_rows);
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
  bench::Rounds cpu;  // CPU time (user and system) of history_cmd against sqlite3's
  std::vector<double> program_wall;
  std::vector<double> floor_wall;
  size_t records = 0;
  size_t answer_bytes = 0;
};

// history_cmd's CPU time, every thread of this process, against the CPU time of the
// sqlite3 shell's process, in interleaved rounds; the wall times beside them.
AnswerFigures time_answer(const fs::path& store, const common::Json& filter,
                          const std::string& where) {
  AnswerFigures figures;
  const std::string line = history_answer_line(filter);
  check_same_rows(line, sqlite_json(store, where));
  figures.records = common::Json::parse(line).at("ok").size();
  figures.answer_bytes = line.size();
  figures.cpu = bench::interleaved_rounds(
      kAnswerRounds,
      [&] {
        const double cpu_start = bench::process_cpu_seconds();
        const auto start = bench::Clock::now();
        const std::string answered = history_answer_line(filter);
        figures.program_wall.push_back(bench::seconds_since(start));
        if (answered.size() != figures.answer_bytes) std::exit(2);
        return bench::process_cpu_seconds() - cpu_start;
      },
      [&] {
        double cpu = 0;
        const auto start = bench::Clock::now();
        (void)sqlite_json(store, where, &cpu);
        figures.floor_wall.push_back(bench::seconds_since(start));
        return cpu;
      });
  return figures;
}

void print_answer(const std::string& name, const AnswerFigures& figures) {
  fmt::print(
      "  {:<38} {:6} records {:5.1f} MB  CPU {:6.1f} ms against {:6.1f} ms, {}; wall {:6.1f} "
      "against {:6.1f} ms\n",
      name, figures.records, figures.answer_bytes / 1e6,
      bench::median(figures.cpu.program_seconds) * 1e3,
      bench::median(figures.cpu.floor_seconds) * 1e3, figures.cpu.summary(),
      bench::median(figures.program_wall) * 1e3, bench::median(figures.floor_wall) * 1e3);
}

// A field of the filter with a value that selects some of the log, and the condition of
// SQL that selects the same rows of this log.
struct FilterField {
  const char* name;
  const char* key;
  const char* value;
  const char* condition;
};

// The six fields. The stored timestamps are all of one form ("+00:00", whole seconds),
// so the bounds are compared as that text; LIKE folds ASCII case, and every name of the
// log that holds the text is ASCII.
const FilterField kFields[] = {
    {"text", "query", "SCAN", "file_name LIKE '%scan%'"},
    {"rule", "rule", "video", "file_type LIKE '%video%'"},
    {"extension", "extension", "..JPG", "file_extension = 'JPG' COLLATE NOCASE"},
    {"from", "from", "2025-03-01T00:00:00+01:00", "timestamp >= '2025-02-28T23:00:00+00:00'"},
    {"to", "to", "2025-03-31T23:59:59+02:00", "timestamp <= '2025-03-31T21:59:59+00:00'"},
    {"run", "run_id", "1735689600002000-4242-2000", "run_id = '1735689600002000-4242-2000'"},
};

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
  fmt::print(
      "history_cmd over {} action-log records to its answer line, against sqlite3 -json "
      "writing the same rows, every combination of the filter's fields (median of {} "
      "interleaved rounds)\n",
      count, kAnswerRounds);
  const fs::path store = scratch.path() / "tarnu.db";
  std::string failed;
  double worst_ratio = 0;
  std::string worst;
  for (unsigned set = 0; set < 1U << std::size(kFields); ++set) {
    common::Json filter = common::Json::object();
    std::vector<std::string> names, conditions;
    for (size_t k = 0; k < std::size(kFields); ++k) {
      if ((set & (1U << k)) == 0) continue;
      filter[kFields[k].key] = kFields[k].value;
      names.emplace_back(kFields[k].name);
      conditions.emplace_back(kFields[k].condition);
    }
    const std::string name = names.empty() ? "no filter" : fmt::format("{}", fmt::join(names, "+"));
    const std::string where =
        conditions.empty() ? "" : fmt::format("WHERE {}", fmt::join(conditions, " AND "));
    const AnswerFigures figures = time_answer(store, filter, where);
    print_answer(name, figures);
    const double ratio = figures.cpu.median_ratio();
    if (ratio > worst_ratio) {
      worst_ratio = ratio;
      worst = name;
    }
    if (ratio > kTargetRatio) failed += fmt::format(" {} ({:.2f}x)", name, ratio);
  }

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

  const bool pass = failed.empty();
  fmt::print(
      "{}: history_cmd answers every combination of the filter's fields within {:.1f}x of the "
      "CPU time of sqlite3 -json writing the same rows; the highest median {:.2f}x ({}){}{}\n",
      pass ? "PASS" : "FAIL", kTargetRatio, worst_ratio, worst, pass ? "" : "; over it:", failed);
  return pass ? 0 : 1;
}
