#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/common.h"
#include "db/db.h"
#include "lib/directories.h"
#include "lib/startup.h"
#include "operations/operations.h"
#include "support/eventually.h"
#include "support/hanging_fuse_folder.h"
#include "support/temp_dir.h"
#include "support/tmpfs_dir.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
using testing_support::HangingFuseFolder;

// tarnu-invoke as a child process with its own home, fed line by line.
class Invoke {
 public:
  // Its standard error goes to `errors` when one is named.
  explicit Invoke(const std::filesystem::path& home, const std::filesystem::path& errors = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (!errors.empty()) {
        const int to = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (to >= 0) ::dup2(to, 2);
      }
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::execl(TARNU_INVOKE, TARNU_INVOKE, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Invoke() {
    close_input();
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const Json& request) { send_line(request.dump()); }
  void send_line(std::string line) {
    line += '\n';
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t written = ::write(to_, rest.data(), rest.size());
      ASSERT_GT(written, 0);
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }
  void close_input() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
  }
  // Ends the tool at the end of its input, as a user's script does, and waits for it.
  void end() {
    close_input();
    while (!next(5s).is_null()) {
    }
    EXPECT_EQ(::waitpid(std::exchange(pid_, -1), nullptr, 0) > 0, true);
  }
  // Ends it as a power cut would: at once, wherever it is.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }
  void signal(int number) { ::kill(pid_, number); }
  // Reads to the end of its output and waits for it to end: its wait status.
  int wait_status() {
    wait_for_end();
    int status = 0;
    EXPECT_EQ(::waitpid(std::exchange(pid_, -1), &status, 0) > 0, true);
    return status;
  }
  pid_t pid() const { return pid_; }
  // Whether it has written a line not read yet.
  bool has_written() const {
    pollfd ready{from_, POLLIN, 0};
    return !buffer_.empty() || ::poll(&ready, 1, 0) > 0;
  }
  // The next output line, or null when none comes before the deadline.
  Json next(std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (true) {
      if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return nullptr;
      char chunk[4096];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // Reads every line written so far; how many of them told of a file that could not be
  // organized.
  int skip_written() {
    for (pollfd ready{from_, POLLIN, 0}; ::poll(&ready, 1, 0) > 0; ready.revents = 0) {
      char chunk[65536];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    int failures = 0;
    for (Json line = next(0ms); !line.is_null(); line = next(0ms)) {
      if (line.value("event", "") == "file-organized" && !line["payload"].value("success", true)) {
        ++failures;
      }
    }
    return failures;
  }
  // Reads to the end of the output, which comes when the tool has ended.
  void wait_for_end() {
    while (!next().is_null()) {
    }
  }
  // The next line that is not an event or a notification.
  Json next_answer(std::chrono::milliseconds within = 10s) {
    for (Json line = next(within); !line.is_null(); line = next(within)) {
      if (!line.contains("event") && !line.contains("notify")) return line;
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The store of a tool run with the home, as the program keeps it.
std::filesystem::path store_file(const std::filesystem::path& home) {
  return home / "data/tarnu/tarnu.db";
}

// The first column of every row of a query on the store, read on a connection of the
// test's own while tools may use the store.
std::vector<std::string> store_column(const std::filesystem::path& home, const std::string& sql) {
  sqlite3* connection = nullptr;
  std::vector<std::string> column;
  if (sqlite3_open_v2(store_file(home).c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(statement, 0);
        column.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
  return column;
}

// Runs SQL on the store as another program (or an earlier version) would write it.
void write_store(const std::filesystem::path& home, const std::string& sql) {
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(store_file(home).c_str(), &connection), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(connection);
}

// Marks in rows of their own and in the records a batch still covers.
bool no_mark_in_flight(const std::filesystem::path& home) {
  return store_column(home,
                      "SELECT (SELECT COUNT(*) FROM actions_in_flight) + (SELECT COUNT(*) FROM "
                      "action_logs a JOIN flight_batches b ON b.batch = a.flight_batch AND "
                      "a.id >= b.first_log_id)") == std::vector<std::string>{"0"};
}

// A rule in the form the page sends it, before the built-in ones.
Json rule_json(const std::string& action, const std::string& destination,
               const std::string& rename_template = "{stem}.{extension}") {
  return {{"id", nullptr},
          {"name", "Reports"},
          {"priority", -1},
          {"enabled", true},
          {"extensions", {"pdf"}},
          {"pattern", nullptr},
          {"destination", destination},
          {"action", action},
          {"folder_id", 0},
          {"notification_message", nullptr},
          {"normalize_extensions", false},
          {"extension_mappings", "jpeg:jpg"},
          {"options", {{"rename_template", rename_template}}}};
}

// The moves lock of a tool's store held by the test, as another process would hold it.
class HeldMovesLock {
 public:
  explicit HeldMovesLock(const std::filesystem::path& home)
      : fd_(::open((home / "data/tarnu/tarnu.db-moves").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                   0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldMovesLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Whether the tool's main thread, which runs its commands, waits for the moves lock: in
// flock, or asleep between two tries of it. Nothing else of a command sleeps.
bool waits_for_moves_lock(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/syscall", pid));
  long number = -1;
  file >> number;
  return number == SYS_flock || number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// A home whose Downloads folder holds one report, with the built-in rules stored by an
// earlier run of the tool: the Downloads folder.
std::filesystem::path downloads_with_a_report(const std::filesystem::path& home) {
  const auto downloads = home / "Downloads";
  testing_support::write_file(downloads / "report.pdf", "%PDF-1.4 the report");
  Invoke setup(home);
  setup.send({{"cmd", "initialize_defaults_cmd"}});
  EXPECT_EQ(setup.next_answer(), Json({{"ok", nullptr}}));
  setup.end();
  return downloads;
}

// Sends the command to both tools while the moves lock is held, and lets it go once both
// wait for it: they race for it as two programs acting on one file at the same moment.
// A tool may also answer without waiting: its look at the other programs can come while
// the other tool's lock check holds the file open, and such a file is left for later, as
// one that any program writes; nothing moves or is recorded until the lock goes then.
void send_to_both_at_once(const std::filesystem::path& home, Invoke& first, Invoke& second,
                          const Json& command) {
  HeldMovesLock held(home);
  for (Invoke* tool : {&first, &second}) tool->send(command);
  const auto waits_or_answered = [](const Invoke& tool) {
    return waits_for_moves_lock(tool.pid()) || tool.has_written();
  };
  EXPECT_TRUE(testing_support::eventually([&] {
    return waits_or_answered(first) && waits_or_answered(second);
  })) << "the tools neither wait for the moves lock nor answer";
}

TEST(TarnuInvoke, AnswersEachLineAndReportsWhatTheWatcherDoes) {
  testing_support::TempDir home;
  const auto downloads = home / "Downloads";
  std::filesystem::create_directories(downloads);
  Invoke tool(home.path());

  tool.send({{"cmd", "nope"}});
  EXPECT_EQ(tool.next_answer(), Json({{"err", "command nope not found"}}));
  tool.send({{"cmd", "initialize_defaults_cmd"}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", nullptr}}));
  tool.send({{"cmd", "get_settings_cmd"}});
  Json settings = tool.next_answer()["ok"];
  ASSERT_TRUE(settings.is_object());
  settings["grace_period_seconds"] = 0;
  tool.send({{"cmd", "update_settings_cmd"}, {"args", {{"settings", settings}}}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", nullptr}}));
  tool.send({{"cmd", "refresh_watcher_cmd"}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", nullptr}}));

  testing_support::write_file(downloads / "report.pdf", "%PDF-1.4");
  Json organized;
  for (Json line = tool.next(); !line.is_null(); line = tool.next()) {
    if (line.value("event", "") == "file-organized") {
      organized = line;
      break;
    }
  }
  ASSERT_FALSE(organized.is_null()) << "no file-organized event";
  EXPECT_TRUE(std::filesystem::exists(downloads / "Documents/report.pdf"));

  tool.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
  const Json logs = tool.next_answer();
  ASSERT_EQ(logs["ok"].size(), 1u);
  EXPECT_EQ(logs["ok"][0]["trigger"], "automatic");
  tool.send({{"cmd", "history_cmd"}, {"args", {{"filter", {{"extension", "PDF"}}}}}});
  EXPECT_EQ(tool.next_answer(), logs);

  tool.send({{"cmd", "enable_autostart_cmd"}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(home / "config/autostart/tarnu.desktop"));
  tool.close_input();
  EXPECT_TRUE(tool.next(5s).is_null());  // ends at the end of its input
}

// The folders' first scans run beside the commands; an input that ends meanwhile still
// gets every file announced, once, before the tool ends.
TEST(TarnuInvoke, AnnouncesEveryFileOfAFolderReadAfterTheInputEnded) {
  testing_support::TempDir home;
  const auto inbox = home / "inbox";
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    testing_support::write_file(inbox / ("file-" + std::to_string(i) + ".pdf"), "x");
  }
  Invoke tool(home.path());
  tool.send({{"cmd", "add_folder_cmd"}, {"args", {{"path", inbox.string()}, {"mode", "manual"}}}});
  tool.close_input();
  std::set<std::string> announced;
  int announcements = 0;
  Json answer;
  for (Json line = tool.next(); !line.is_null(); line = tool.next()) {
    if (line.value("event", "") == "file-detected") {
      ++announcements;
      announced.insert(line["payload"]["file"].get<std::string>());
    } else {
      answer = line;
    }
  }
  EXPECT_EQ(answer, Json({{"ok", 1}}));
  EXPECT_EQ(announcements, kFiles);
  EXPECT_EQ(announced.size(), static_cast<size_t>(kFiles));
}

// A line nested 10,000 deep once overflowed the stack; it gets an error, and the tool
// goes on answering.
TEST(TarnuInvoke, RefusesDeeplyNestedLines) {
  testing_support::TempDir home;
  Invoke tool(home.path());
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  tool.send_line(R"({"cmd": "greet", "args": {"name": "x", "extra": )" + deep + "}}");
  const Json refused = tool.next_answer();
  ASSERT_TRUE(refused.contains("err")) << refused;
  EXPECT_EQ(refused["err"], "nesting deeper than 128 levels at line 1 column 176");
  tool.send({{"cmd", "greet"}, {"args", {{"name", "x"}}}});
  EXPECT_TRUE(tool.next_answer().contains("ok"));
}

// The parser once took a NUL byte for the end of a line and ran the command before it
// without a word; such a line is refused, and the tool goes on answering.
TEST(TarnuInvoke, RefusesLinesWithANulByte) {
  using namespace std::string_literals;
  testing_support::TempDir home;
  Invoke tool(home.path());
  const Json add = {{"cmd", "add_folder_cmd"},
                    {"args", {{"path", home.path().string()}, {"mode", "manual"}}}};
  tool.send_line(add.dump() + "\0 trailing"s);
  EXPECT_EQ(tool.next_answer(),
            Json({{"err", "NUL byte at line 1 column " + std::to_string(add.dump().size() + 1)}}));
  tool.send_line("\0"s);
  EXPECT_EQ(tool.next_answer(), Json({{"err", "NUL byte at line 1 column 1"}}));
  tool.send({{"cmd", "get_folders_cmd"}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", Json::array()}}));
}

// What the program did stays done: a record is never taken back because a file like the
// one it moved turns up at the old place later, and that file is never touched. Each
// case ends the first tool normally or kills it right after its answer (its last action
// then still marked in flight), and starts a second tool on the same store.
TEST(TarnuInvoke, AFinishedActionKeepsItsRecordWhateverLaterAppearsAtItsSource) {
  const auto copy_keeping_time = [](const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to);
    std::filesystem::last_write_time(to, std::filesystem::last_write_time(from));
  };
  struct Case {
    std::string label;
    bool trash;      // a "delete" rule, else the built-in move into Documents
    bool killed;     // the first tool killed after its answer, else ended normally
    bool copy_back;  // the organized file copied back keeping its time, else downloaded anew
  };
  const Case cases[] = {
      {"moved, ended, downloaded again", false, false, false},
      {"moved, killed, downloaded again", false, true, false},
      {"moved, ended, copied back", false, false, true},
      {"moved, killed, copied back", false, true, true},
      {"trashed, ended, downloaded again", true, false, false},
      {"trashed, killed, downloaded again", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::TempDir home;
    const auto downloads = home / "Downloads";
    const auto source = downloads / "report.pdf";
    testing_support::write_file(source, "%PDF-1.4 the report");
    {
      Invoke first(home.path());
      first.send({{"cmd", "initialize_defaults_cmd"}});
      ASSERT_EQ(first.next_answer(), Json({{"ok", nullptr}}));
      if (c.trash) {
        const Json rule = {{"id", nullptr},
                           {"name", "Old reports"},
                           {"priority", -1},
                           {"enabled", true},
                           {"extensions", {"pdf"}},
                           {"pattern", nullptr},
                           {"destination", ""},
                           {"action", "delete"},
                           {"folder_id", 0},
                           {"notification_message", nullptr},
                           {"normalize_extensions", false},
                           {"extension_mappings", "jpeg:jpg"},
                           {"options", Json::object()}};
        first.send({{"cmd", "add_rule_cmd"}, {"args", {{"rule", rule}}}});
        ASSERT_TRUE(first.next_answer().contains("ok"));
      }
      first.send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", downloads.string()}}}});
      const Json scanned = first.next_answer();
      ASSERT_EQ(scanned["ok"].size(), 1u) << scanned;
      c.killed ? first.kill() : first.end();
    }
    const auto placed = downloads / "Documents" / "report.pdf";
    ASSERT_FALSE(std::filesystem::exists(source));
    if (c.copy_back) {
      copy_keeping_time(placed, source);
    } else {
      testing_support::write_file(source, "%PDF-1.4 the report");
    }

    Invoke second(home.path());
    second.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
    const Json logs = second.next_answer()["ok"];
    ASSERT_EQ(logs.size(), 1u) << logs;
    EXPECT_EQ(logs[0]["action"], c.trash ? "delete" : "move");
    EXPECT_EQ(logs[0]["undone"], false);
    EXPECT_EQ(testing_support::read_file(source), "%PDF-1.4 the report");
    if (!c.trash) {
      EXPECT_EQ(testing_support::read_file(placed), "%PDF-1.4 the report");
      // The record still reaches its file: undo finds the old place taken by the new one.
      second.send({{"cmd", "undo_action_cmd"}, {"args", {{"id", logs[0]["id"]}}}});
      EXPECT_EQ(second.next_answer(), Json({{"err", "history.conflict"}}));
    }
    second.end();
  }
}

// The tool starts beside a desktop program that may be unpacking an archive: only the
// import whose marker nobody holds is deleted.
TEST(TarnuInvoke, DeletesOnlyTheImportsCutShortWhenItStarts) {
  testing_support::TempDir home;
  const auto imports = home / "cache/tarnu/archive-imports";
  testing_support::write_file(imports / "import-7-1-0/.tarnu-unpacking", "");
  testing_support::write_file(imports / "import-7-1-0/film.mp4", "cut sh");
  testing_support::write_file(imports / "import-7-2-0/.tarnu-unpacking", "");
  testing_support::write_file(imports / "import-7-2-0/film.mp4", "being written");
  const int unpacking =
      ::open((imports / "import-7-2-0/.tarnu-unpacking").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(unpacking, LOCK_EX), 0);
  {
    Invoke tool(home.path());
    // It answers only once its start-up is done.
    tool.send({{"cmd", "greet"}, {"args", {{"name", "x"}}}});
    EXPECT_TRUE(tool.next_answer().contains("ok"));
  }
  ::close(unpacking);
  EXPECT_FALSE(std::filesystem::exists(imports / "import-7-1-0"));
  EXPECT_EQ(testing_support::read_file(imports / "import-7-2-0/film.mp4"), "being written");
}

// Two programs on one store watch one folder, as two sessions of one user may: both find
// every file and race for it. Each file must be moved once, and the history must hold
// one live record of each move, also after the next start.
TEST(TarnuInvoke, TwoProgramsWatchingOneFolderMoveEachFileOnceWithOneRecord) {
  // On a tmpfs where there is one: three thousand flushes of the store on a busy disk
  // take minutes, and the race is the same without them.
  testing_support::TmpfsDir shm;
  testing_support::TempDir disk;
  const std::filesystem::path home = shm.unusable_beside(disk.path()) ? disk.path() : shm.path();
  const auto inbox = home / "inbox";
  std::filesystem::create_directories(inbox);
  {
    Invoke setup(home);
    setup.send({{"cmd", "initialize_defaults_cmd"}});
    ASSERT_EQ(setup.next_answer(), Json({{"ok", nullptr}}));
    setup.send({{"cmd", "get_settings_cmd"}});
    Json settings = setup.next_answer()["ok"];
    ASSERT_TRUE(settings.is_object());
    settings["grace_period_seconds"] = 1;
    setup.send({{"cmd", "update_settings_cmd"}, {"args", {{"settings", settings}}}});
    ASSERT_EQ(setup.next_answer(), Json({{"ok", nullptr}}));
    setup.send(
        {{"cmd", "add_folder_cmd"}, {"args", {{"path", inbox.string()}, {"mode", "silent"}}}});
    ASSERT_TRUE(setup.next_answer().contains("ok"));
    setup.close_input();
    setup.wait_for_end();
  }

  // Written while no program runs, so both find every file in their first scans and
  // take them in the same order once the grace period is over.
  constexpr int kFiles = 1500;
  std::map<std::string, std::string> names_by_print;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("file-{:04}.pdf", i);
    testing_support::write_file(inbox / name, fmt::format("file {}\n", i));
    names_by_print[*operations::fingerprint(inbox / name)] = name;
  }
  int failed_attempts = 0;
  {
    Invoke first(home);
    Invoke second(home);
    const auto waiting = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
        if (entry.is_regular_file()) return true;
      }
      return false;
    };
    // The tools' lines are read as they come: a tool whose output is not read stops.
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          failed_attempts += first.skip_written() + second.skip_written();
          return !waiting();
        },
        std::chrono::minutes(2)))
        << "files still wait in " << inbox;
    first.close_input();
    second.close_input();
    first.wait_for_end();
    second.wait_for_end();
  }

  // The next start settles what the two left in flight; the history is read after it.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ASSERT_TRUE(db::init_db(*lib::data_directory()).has_value());
  lib::settle_interrupted_actions();
  const auto logs = db::get_recent_logs(-1);
  db::reset_for_tests();
  ASSERT_TRUE(logs.has_value()) << logs.error();

  std::map<std::string, std::vector<std::string>> places;  // by file name
  for (const auto& entry : std::filesystem::recursive_directory_iterator(inbox)) {
    if (!entry.is_regular_file()) continue;
    const auto print = operations::fingerprint(entry.path());
    ASSERT_TRUE(print.has_value());
    const auto name = names_by_print.find(*print);
    if (name == names_by_print.end()) {
      ADD_FAILURE() << entry.path() << " holds no original content";
      continue;
    }
    places[name->second].push_back(entry.path().string());
  }
  std::map<std::string, std::vector<const db::ActionLog*>> live;  // by the source's name
  for (const auto& log : *logs) {
    if (log.undone || log.action.kind() != db::RuleAction::kMove) continue;
    live[std::filesystem::path(log.source_path).filename().string()].push_back(&log);
  }
  int misplaced = 0;
  int recorded_twice = 0;
  for (const auto& [print, name] : names_by_print) {
    const auto& at = places[name];
    const auto& records = live[name];
    if (at.size() != 1 || at[0] != (inbox / "Documents" / name).string()) {
      ++misplaced;
      std::string where;
      for (const auto& path : at) where += " " + path;
      ADD_FAILURE() << name << " is at " << at.size() << " places:" << where;
    } else if (records.size() != 1 || records[0]->destination_path != at[0] ||
               records[0]->fingerprint != print) {
      if (records.size() > 1) ++recorded_twice;
      std::string said;
      for (const auto* record : records) said += " " + record->destination_path.value_or("none");
      ADD_FAILURE() << name << " at " << at[0] << " has " << records.size()
                    << " live records, to:" << said;
    }
  }
  std::cout << fmt::format(
      "two programs, {} files: {} attempts failed, {} files misplaced, {} files with more than "
      "one live record, {} live move records\n",
      kFiles, failed_attempts, misplaced, recorded_twice,
      std::accumulate(live.begin(), live.end(), size_t{0},
                      [](size_t sum, const auto& name) { return sum + name.second.size(); }));
}

// A finished action's mark goes soon after it, by a write of its own: the tool killed
// later and the user's file put back (moved, renamed, restored from the trash, linked
// back), the next start finds nothing to settle, keeps the record and leaves every name
// the user made.
TEST(TarnuInvoke, AFinishedActionLeftNoMarkWhenTheUserPutsItsFileBack) {
  testing_support::TmpfsDir shm;
  struct Case {
    std::string label;
    std::string action;  // of the rule
    bool across;         // the destination on another file system
    bool link_back;      // a hard link back, else a move back
  };
  const Case cases[] = {
      {"moved, moved back", "move", false, false},
      {"moved, linked back", "move", false, true},
      {"moved across file systems, moved back", "move", true, false},
      {"renamed, renamed back", "rename", false, false},
      {"renamed, linked back", "rename", false, true},
      {"trashed, restored", "delete", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::TempDir home;
    if (c.across && shm.unusable_beside(home.path())) {
      std::cout << "skipped: " << c.label << ": " << *shm.unusable_beside(home.path()) << "\n";
      continue;
    }
    const auto downloads = home / "Downloads";
    const auto source = downloads / "report.pdf";
    testing_support::write_file(source, "%PDF-1.4 the report");
    const auto placed = c.action == "delete"   ? home / "data/Trash/files/report.pdf"
                        : c.action == "rename" ? downloads / "report-kept.pdf"
                        : c.across             ? shm / (c.label + "/report.pdf")
                                               : downloads / "Reports/report.pdf";
    const std::string destination =
        c.action != "move" ? "" : (c.across ? (shm / c.label).string() : "Reports");
    {
      Invoke first(home.path());
      const Json rule = c.action == "rename" ? rule_json(c.action, "", "{stem}-kept.{extension}")
                                             : rule_json(c.action, destination);
      first.send({{"cmd", "add_rule_cmd"}, {"args", {{"rule", rule}}}});
      ASSERT_TRUE(first.next_answer().contains("ok"));
      first.send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", downloads.string()}}}});
      const Json scanned = first.next_answer();
      ASSERT_EQ(scanned["ok"].size(), 1u) << scanned;
      EXPECT_TRUE(testing_support::eventually([&] { return no_mark_in_flight(home.path()); },
                                              std::chrono::seconds(20)))
          << "the finished action is still marked in flight";
      first.kill();
    }
    ASSERT_EQ(testing_support::read_file(placed), "%PDF-1.4 the report");
    if (c.link_back) {
      std::filesystem::create_hard_link(placed, source);
    } else if (c.across) {
      std::filesystem::copy_file(placed, source);
      std::filesystem::last_write_time(source, std::filesystem::last_write_time(placed));
      std::filesystem::remove(placed);
    } else {
      std::filesystem::rename(placed, source);
    }

    Invoke second(home.path());
    second.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
    const Json logs = second.next_answer()["ok"];
    ASSERT_EQ(logs.size(), 1u) << logs;
    EXPECT_EQ(logs[0]["action"], c.action);
    EXPECT_EQ(logs[0]["undone"], false);
    second.end();
    EXPECT_EQ(testing_support::read_file(source), "%PDF-1.4 the report");
    if (c.link_back) {
      EXPECT_EQ(testing_support::read_file(placed), "%PDF-1.4 the report");
    }
  }
}

// SIGTERM, SIGINT and SIGHUP (a logout, kill, Ctrl-C) end the tool as the end of its
// input does: status 0, and no finished action left marked in flight.
TEST(TarnuInvoke, ASignalToEndEndsTheToolAsTheEndOfItsInput) {
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    testing_support::TempDir home;
    const auto downloads = home / "Downloads";
    testing_support::write_file(downloads / "report.pdf", "%PDF-1.4 the report");
    Invoke tool(home.path());
    tool.send({{"cmd", "initialize_defaults_cmd"}});
    ASSERT_EQ(tool.next_answer(), Json({{"ok", nullptr}}));
    tool.send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", downloads.string()}}}});
    ASSERT_EQ(tool.next_answer()["ok"].size(), 1u);
    tool.signal(number);
    const int status = tool.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(no_mark_in_flight(home.path()));
    EXPECT_EQ(store_column(home.path(), "SELECT COUNT(*) FROM action_logs"),
              std::vector<std::string>{"1"});
  }
}

// A mark is settled once the process that wrote it has ended, even when its process id
// now names another program (after a reboot, or a new process given the id): the start
// withdraws the record of a move that never happened. A mark of a process that runs is
// left to it. The marks are written by this test process, as the one that wrote them.
TEST(TarnuInvoke, AMarkOfAProcessThatEndedIsSettledWhateverNowHasItsId) {
  const common::ProcessIdentity& self = common::this_process();
  struct Case {
    std::string label;
    std::string process;  // SQL for the columns pid, process_started, process_boot
    bool settled;
  };
  const Case cases[] = {
      {"its id now another process's",
       fmt::format("pid={}, process_started={}", self.pid, *self.started + 1), true},
      {"of another boot", "process_boot='00000000-0000-0000-0000-000000000000'", true},
      {"of a process that still runs", "pid=pid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::TempDir home;
    const auto source = home / "Downloads/report.pdf";
    testing_support::write_file(source, "%PDF-1.4 the report");
    {
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      std::filesystem::create_directories(*lib::data_directory());
      ASSERT_TRUE(db::init_db(*lib::data_directory()).has_value());
      db::ActionLog record;
      record.source_path = source.string();
      record.destination_path = (home / "Downloads/Documents/report.pdf").string();
      record.action = "move";
      record.file_name = "report.pdf";
      record.file_type = "Documents";
      record.trigger = "manual";
      record.fingerprint = *operations::fingerprint(source);
      const auto id = db::log_action_ahead(record, common::look_at(source)->identity);
      ASSERT_TRUE(id.has_value()) << id.error();
      db::reset_for_tests();
    }
    write_store(home.path(), "UPDATE flight_batches SET " + c.process);

    Invoke tool(home.path());
    tool.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
    EXPECT_EQ(tool.next_answer()["ok"].size(), c.settled ? 0u : 1u);
    tool.end();
    EXPECT_EQ(no_mark_in_flight(home.path()), c.settled);
    // The batch of a process that ended goes once its marks are settled.
    EXPECT_EQ(store_column(home.path(), "SELECT COUNT(*) FROM flight_batches"),
              std::vector<std::string>{c.settled ? "0" : "1"});
    EXPECT_EQ(testing_support::read_file(source), "%PDF-1.4 the report");
  }
}

// Two programs on one store scan one file at once: the one that takes the moves lock
// second finds the file gone and writes no record ahead, which a kill before its
// withdrawal would leave beside the first one's. Both are killed; the next start finds
// the file once, with one record.
TEST(TarnuInvoke, TwoProgramsTakingOneFileAtOnceRecordItOnce) {
  testing_support::TempDir home;
  const auto downloads = downloads_with_a_report(home.path());
  {
    Invoke first(home.path());
    Invoke second(home.path());
    send_to_both_at_once(home.path(), first, second,
                         {{"cmd", "scan_folder_cmd"}, {"args", {{"path", downloads.string()}}}});
    const Json answers[] = {first.next_answer(), second.next_answer()};
    EXPECT_EQ(answers[0]["ok"].size() + answers[1]["ok"].size(), 1u)
        << answers[0] << " " << answers[1];
    EXPECT_EQ(store_column(home.path(), "SELECT seq FROM sqlite_sequence WHERE name='action_logs'"),
              std::vector<std::string>{"1"})
        << "a record was written ahead for the file the other tool had moved";
    first.kill();
    second.kill();
  }
  Invoke next(home.path());
  next.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
  EXPECT_EQ(next.next_answer()["ok"].size(), 1u);
  next.end();
  EXPECT_FALSE(std::filesystem::exists(downloads / "report.pdf"));
  EXPECT_EQ(testing_support::read_file(downloads / "Documents/report.pdf"), "%PDF-1.4 the report");
}

// Two programs undo one entry at once: the first puts the file back and the history says
// so; the second reads the entry again under the moves lock and answers as for an entry
// already undone.
TEST(TarnuInvoke, TwoProgramsUndoingOneEntryAtOnceUndoItOnce) {
  testing_support::TempDir home;
  const auto downloads = downloads_with_a_report(home.path());
  const auto source = downloads / "report.pdf";
  Json id;
  {
    Invoke setup(home.path());
    setup.send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", downloads.string()}}}});
    ASSERT_EQ(setup.next_answer()["ok"].size(), 1u);
    setup.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
    id = setup.next_answer()["ok"][0]["id"];
    setup.end();
  }
  Invoke first(home.path());
  Invoke second(home.path());
  send_to_both_at_once(home.path(), first, second,
                       {{"cmd", "undo_action_cmd"}, {"args", {{"id", id}}}});
  std::multiset<std::string> answers;
  for (Invoke* tool : {&first, &second}) answers.insert(tool->next_answer().dump());
  EXPECT_EQ(answers,
            (std::multiset<std::string>{R"({"err":"Query returned no rows"})", R"({"ok":true})"}));
  first.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
  EXPECT_EQ(first.next_answer()["ok"][0]["undone"], true);
  EXPECT_EQ(testing_support::read_file(source), "%PDF-1.4 the report");
}

// A process that holds the moves lock and was stopped makes a scan wait no longer than
// the store's busy timeout: the file is left for the next run, with a clear error.
TEST(TarnuInvoke, AMovesLockHeldByAStoppedProcessEndsTheWait) {
  testing_support::TempDir home;
  const auto downloads = downloads_with_a_report(home.path());
  Invoke tool(home.path());
  const std::string moves_lock = (home / "data/tarnu/tarnu.db-moves").string();
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(moves_lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  int stopped = 0;
  ASSERT_EQ(::waitpid(holder, &stopped, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(stopped));

  tool.send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", downloads.string()}}}});
  EXPECT_EQ(tool.next_answer(20s),
            Json({{"err",
                   "Another Tarnu process has held the moves lock (tarnu.db-moves) for more than "
                   "5 seconds; the file is left for the next run"}}));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(testing_support::read_file(downloads / "report.pdf"), "%PDF-1.4 the report");
  tool.send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 5}}}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", Json::array()}}));
}

// A store that a newer version wrote is refused before anything is written to it.
TEST(TarnuInvoke, RefusesAStoreOfANewerVersionAndLeavesItAsItIs) {
  testing_support::TempDir home;
  {
    Invoke setup(home.path());
    setup.send({{"cmd", "initialize_defaults_cmd"}});
    ASSERT_EQ(setup.next_answer(), Json({{"ok", nullptr}}));
    setup.end();
  }
  write_store(home.path(), "PRAGMA user_version = 7");
  const std::string before = testing_support::read_file(store_file(home.path()));

  Invoke tool(home.path());
  tool.close_input();
  const int status = tool.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_EQ(testing_support::read_file(store_file(home.path())), before);
}

// The kernel's own file systems hold no user files, and a scan of one may wait for ever
// (/proc/kmsg) or copy a file that stays: they are refused as watched folders and scans.
TEST(TarnuInvoke, RefusesTheKernelsOwnFileSystems) {
  struct Case {
    std::string folder;
    std::string type;
    unsigned long magic;  // statfs's type of that file system, which the folder must have
  };
  const Case cases[] = {{"/proc", "proc", PROC_SUPER_MAGIC}, {"/sys", "sysfs", SYSFS_MAGIC}};
  testing_support::TempDir home;
  Invoke tool(home.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    struct statfs status {};
    if (::statfs(c.folder.c_str(), &status) != 0 ||
        static_cast<unsigned long>(status.f_type) != c.magic) {
      std::cout << "skipped: " << c.folder << " is not a " << c.type << " mount here\n";
      continue;
    }
    const Json refused = {{"err", c.folder + " is on the system's " + c.type +
                                      " file system, which holds no files to organize"}};
    tool.send({{"cmd", "add_folder_cmd"}, {"args", {{"path", c.folder}, {"mode", "silent"}}}});
    EXPECT_EQ(tool.next_answer(), refused);
    tool.send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", c.folder}}}});
    EXPECT_EQ(tool.next_answer(), refused);
  }
  tool.send({{"cmd", "get_folders_cmd"}});
  EXPECT_EQ(tool.next_answer(), Json({{"ok", Json::array()}}));
  tool.end();

  // A folder stored before they were refused is not watched, and none of its files is
  // looked at.
  write_store(home.path(), "INSERT INTO watched_folders (path, mode) VALUES ('/proc', 'manual')");
  Invoke again(home.path());
  again.close_input();
  int detected = 0;
  for (Json line = again.next(); !line.is_null(); line = again.next()) {
    if (line.value("event", "") == "file-detected") ++detected;
  }
  EXPECT_EQ(detected, 0);
}

// Ends the tool at the end of its input while its folder holds it: the tool says `line`
// on standard error rather than wait for the folder, and ends well once the folder
// answers again (a request that the server has read ends only then).
void ends_saying(Invoke& tool, const std::filesystem::path& errors, const std::string& line,
                 const std::filesystem::path& flag) {
  tool.close_input();
  EXPECT_TRUE(testing_support::eventually([&] {
    return testing_support::read_file(errors).find(line) != std::string::npos;
  })) << line;
  std::filesystem::remove(flag);
  const int status = tool.wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A watched folder whose file system stops answering holds no command: offered as a
// folder, it is refused with a clear error and the next command is answered; stored
// before, the start leaves it aside and answers at once.
TEST(TarnuInvoke, AFolderThatDoesNotAnswerHoldsNoCommand) {
  testing_support::TempDir home;
  const auto share = home / "share";
  const auto flag = home / "hang";
  testing_support::write_file(flag, "");
  // A process waiting in a request that the server has read ends only once the server
  // answers or goes: each tool is ended after its file system's server.
  {
    Invoke tool(home.path());
    HangingFuseFolder hanging(home.path(), share, flag);
    if (hanging.unusable()) GTEST_SKIP() << *hanging.unusable();
    tool.send(
        {{"cmd", "add_folder_cmd"}, {"args", {{"path", share.string()}, {"mode", "manual"}}}});
    EXPECT_EQ(tool.next_answer(30s),
              Json({{"err", "The folder does not answer: " + share.string()}}));
    tool.send({{"cmd", "get_folders_cmd"}});
    EXPECT_EQ(tool.next_answer(), Json({{"ok", Json::array()}}));
  }
  write_store(home.path(), "INSERT INTO watched_folders (path, mode) VALUES ('" + share.string() +
                               "', 'manual')");
  {
    HangingFuseFolder hanging(home.path(), share, flag);
    ASSERT_FALSE(hanging.unusable()) << *hanging.unusable();
    Invoke tool(home.path());
    tool.send({{"cmd", "get_version_cmd"}});
    EXPECT_TRUE(tool.next_answer(30s).contains("ok"));
    hanging.stop();
  }

  // Stopped answering once its file waits for review, the folder holds no look at the
  // waiting files: the first answer comes within the limit, with its file as it was, and
  // the next at once, as the first one's look is still held.
  std::filesystem::remove(flag);
  {
    std::optional<Invoke> tool;
    HangingFuseFolder hanging(home.path(), share, flag);
    ASSERT_FALSE(hanging.unusable()) << *hanging.unusable();
    tool.emplace(home.path());
    const Json waiting = {{"ok", Json::array({Json::array({share.string(), "late.pdf"})})}};
    EXPECT_TRUE(testing_support::eventually([&] {
      tool->send({{"cmd", "get_pending_files_cmd"}});
      return tool->next_answer(30s) == waiting;
    }));
    testing_support::write_file(flag, "");
    for (int call = 0; call < 2; ++call) {
      tool->send({{"cmd", "get_pending_files_cmd"}});
      EXPECT_EQ(tool->next_answer(30s), waiting) << "call " << call;
    }
    tool->send({{"cmd", "get_version_cmd"}});
    EXPECT_TRUE(tool->next_answer(30s).contains("ok"));
    hanging.stop();
  }
}

// How many threads of the process have the name.
int threads_named(pid_t pid, const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

Json add_folder_request(const std::filesystem::path& folder, const std::string& mode) {
  return Json{{"cmd", "add_folder_cmd"}, {"args", {{"path", folder.string()}, {"mode", mode}}}};
}

// A folder that stops answering during its first scan holds neither the next folder
// command nor any other; the scan that the command superseded admits nothing once the
// folder answers again, and ends; and the end of the tool does not wait for a scan still
// held, but says so.
TEST(TarnuInvoke, AFolderThatStopsAnsweringDuringItsScanHoldsNoCommand) {
  testing_support::TempDir home;
  const auto share = home / "share";
  const auto inbox = home / "inbox";
  const auto flag = home / "hang";
  const auto errors = home / "errors.txt";
  testing_support::write_file(inbox / "a.pdf", "a");
  testing_support::write_file(flag, "");
  {
    std::optional<Invoke> tool;
    HangingFuseFolder hanging(home.path(), share, flag, HangingFuseFolder::kItsFiles);
    if (hanging.unusable()) GTEST_SKIP() << *hanging.unusable();
    tool.emplace(home.path());
    tool->send(add_folder_request(share, "manual"));
    EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 1}}));
    tool->send(add_folder_request(inbox, "manual"));
    EXPECT_EQ(tool->next_answer(60s), Json({{"ok", 2}}));
    const Json inbox_only = {{"ok", Json::array({Json::array({inbox.string(), "a.pdf"})})}};
    const auto waiting = [&] {
      tool->send({{"cmd", "get_pending_files_cmd"}});
      return tool->next_answer(30s);
    };
    EXPECT_TRUE(testing_support::eventually([&] { return waiting() == inbox_only; }));
    tool->send({{"cmd", "get_version_cmd"}});
    EXPECT_TRUE(tool->next_answer(30s).contains("ok"));
    tool->send({{"cmd", "remove_folder_cmd"}, {"args", {{"id", 1}}}});
    EXPECT_EQ(tool->next_answer(30s), Json({{"ok", nullptr}}));
    EXPECT_TRUE(testing_support::eventually([&] { return waiting() == inbox_only; }));

    std::filesystem::remove(flag);
    EXPECT_TRUE(testing_support::eventually(
        [&] { return threads_named(tool->pid(), "initial-scans") == 0; }));
    EXPECT_EQ(waiting(), inbox_only);
    hanging.stop();
  }
  testing_support::write_file(flag, "");
  {
    std::optional<Invoke> tool;
    HangingFuseFolder hanging(home.path(), share, flag, HangingFuseFolder::kItsFiles);
    ASSERT_FALSE(hanging.unusable()) << *hanging.unusable();
    tool.emplace(home.path(), errors);
    tool->send(add_folder_request(share, "manual"));
    EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 3}}));
    ends_saying(*tool, errors,
                "[watcher] The folder does not answer: " + share.string() +
                    "; its first scan is left unfinished\n",
                flag);
    hanging.stop();
  }
}

// An empty file made without a write: the held folder's server takes none.
void create_empty(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ::close(fd);
}

using WaitingFiles = std::set<std::pair<std::string, std::string>>;

// The files waiting for review, by folder and name; an error answer as its own entry.
WaitingFiles waiting_files(Invoke& tool) {
  tool.send({{"cmd", "get_pending_files_cmd"}});
  const Json answer = tool.next_answer(30s);
  if (!answer.contains("ok")) return {{"answer", answer.dump()}};
  WaitingFiles files;
  for (const auto& folder : answer["ok"]) {
    for (size_t i = 1; i < folder.size(); ++i) files.emplace(folder[0], folder[i]);
  }
  return files;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A folder that stops answering while its watch handles an event holds no command: the
// other folders' events are still handled, a folder command answers, the event held for
// the watch it dropped admits nothing once the folder answers again, and the end of the
// tool does not wait for an event still held, but says so.
TEST(TarnuInvoke, AFolderThatStopsAnsweringDuringAnEventHoldsNoCommand) {
  testing_support::TempDir home;
  const auto share = home / "share";
  const auto inbox = home / "inbox";
  const auto other = home / "other";
  const auto flag = home / "hang";
  const auto errors = home / "errors.txt";
  std::filesystem::create_directories(inbox);
  std::filesystem::create_directories(other);
  std::optional<Invoke> tool;
  HangingFuseFolder hanging(home.path(), share, flag, HangingFuseFolder::kItsContents);
  if (hanging.unusable()) GTEST_SKIP() << *hanging.unusable();
  tool.emplace(home.path(), errors);
  tool->send(add_folder_request(share, "manual"));
  EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 1}}));
  tool->send(add_folder_request(inbox, "manual"));
  EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 2}}));
  const std::pair<std::string, std::string> late{share.string(), "late.pdf"};
  EXPECT_TRUE(
      testing_support::eventually([&] { return waiting_files(*tool) == WaitingFiles{late}; }));

  // Each new file of the folder has its ignore file read, and opening that now waits.
  testing_support::write_file(flag, "");
  create_empty(share / ".tarnuignore");
  create_empty(share / "new.pdf");
  EXPECT_TRUE(testing_support::eventually([&] { return hanging.held(); }));
  testing_support::write_file(inbox / "b.pdf", "b");
  const std::pair<std::string, std::string> b{inbox.string(), "b.pdf"};
  EXPECT_TRUE(testing_support::eventually([&] {
    return waiting_files(*tool) == WaitingFiles{late, b};
  }));
  tool->send(add_folder_request(other, "manual"));
  EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 3}}));
  tool->send({{"cmd", "get_version_cmd"}});
  EXPECT_TRUE(tool->next_answer(30s).contains("ok"));

  std::filesystem::remove(flag);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return threads_named(tool->pid(), "folder-events") == 2; }));
  EXPECT_EQ(waiting_files(*tool), WaitingFiles{b});

  tool->send({{"cmd", "refresh_watcher_cmd"}});
  EXPECT_EQ(tool->next_answer(30s), Json({{"ok", nullptr}}));
  const std::pair<std::string, std::string> added{share.string(), "new.pdf"};
  EXPECT_TRUE(testing_support::eventually([&] {
    return waiting_files(*tool) == WaitingFiles{late, added, b};
  }));
  hanging.forget_held();
  testing_support::write_file(flag, "");
  create_empty(share / "held.pdf");
  EXPECT_TRUE(testing_support::eventually([&] { return hanging.held(); }));
  ends_saying(*tool, errors,
              "[watcher] The folder does not answer: " + share.string() +
                  "; an event of it is left unhandled\n",
              flag);
  hanging.stop();
}

// A folder that stops answering while one of its files is due holds neither the worker
// nor a command: the commands that take the operation lock answer, the other folders'
// files go on being organized, the folder is said not to answer once, and its file is
// left where it is and tried again once the folder answers.
TEST(TarnuInvoke, AFolderThatStopsAnsweringWithADueFileHoldsNoCommand) {
  testing_support::TempDir home;
  const auto share = home / "share";
  const auto inbox = home / "inbox";
  const auto flag = home / "hang";
  const auto errors = home / "errors.txt";
  std::filesystem::create_directories(inbox);
  std::optional<Invoke> tool;
  HangingFuseFolder hanging(home.path(), share, flag, HangingFuseFolder::kItsContents);
  if (hanging.unusable()) GTEST_SKIP() << *hanging.unusable();
  tool.emplace(home.path(), errors);
  tool->send({{"cmd", "initialize_defaults_cmd"}});
  EXPECT_EQ(tool->next_answer(), Json({{"ok", nullptr}}));
  tool->send({{"cmd", "get_settings_cmd"}});
  Json settings = tool->next_answer()["ok"];
  ASSERT_TRUE(settings.is_object());
  settings["grace_period_seconds"] = 0;
  tool->send({{"cmd", "update_settings_cmd"}, {"args", {{"settings", settings}}}});
  EXPECT_EQ(tool->next_answer(), Json({{"ok", nullptr}}));

  tool->send(add_folder_request(inbox, "silent"));
  EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 1}}));
  // Its scan finds late.pdf due at once, and opening it waits.
  testing_support::write_file(flag, "");
  tool->send(add_folder_request(share, "silent"));
  EXPECT_EQ(tool->next_answer(30s), Json({{"ok", 2}}));
  EXPECT_TRUE(testing_support::eventually([&] { return hanging.held(); }));

  for (const std::string name : {"a.pdf", "b.pdf"}) {
    testing_support::write_file(inbox / name, "%PDF-1.4 " + name);
    EXPECT_TRUE(testing_support::eventually([&] {
      return std::filesystem::exists(inbox / "Documents" / name);
    })) << name;
  }
  tool->send({{"cmd", "scan_folder_cmd"}, {"args", {{"path", inbox.string()}}}});
  EXPECT_TRUE(tool->next_answer(30s).contains("ok"));
  tool->send({{"cmd", "get_logs_cmd"}, {"args", {{"limit", 1}}}});
  const Json logs = tool->next_answer(30s);
  ASSERT_EQ(logs["ok"].size(), 1u) << logs;
  tool->send({{"cmd", "undo_action_cmd"}, {"args", {{"id", logs["ok"][0]["id"]}}}});
  EXPECT_TRUE(tool->next_answer(30s).contains("ok"));
  EXPECT_TRUE(std::filesystem::exists(inbox / "b.pdf"));
  const std::string does_not_answer = "[watcher] The folder does not answer: " + share.string() +
                                      "; its due files wait until it answers\n";
  EXPECT_EQ(occurrences(testing_support::read_file(errors), does_not_answer), 1u);

  // Once it answers, its file is tried again: the built-in rule's folder cannot be made
  // there, and the file stays.
  std::filesystem::remove(flag);
  Json tried;
  for (Json line = tool->next(30s); !line.is_null(); line = tool->next(30s)) {
    if (line.value("event", "") == "file-organized" &&
        line["payload"].value("file", "") == (share / "late.pdf").string()) {
      tried = line;
      break;
    }
  }
  EXPECT_EQ(tried["payload"]["success"], false) << tried;
  EXPECT_TRUE(std::filesystem::exists(share / "late.pdf"));
  tool->close_input();
  const int status = tool->wait_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(occurrences(testing_support::read_file(errors), does_not_answer), 1u);
  hanging.stop();
}

}  // namespace
