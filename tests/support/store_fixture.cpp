/*
 * Gives each test a store in a temporary folder, with ways to reach beneath the db layer. SetUp
 * resets the process-wide store before opening the new one, and TearDown resets it again while the
 * folder still exists. The raw SQL helpers use the store's own connection under a StoreLock, while
 * exec_in_another_process opens the file separately from a forked child. The sample builders fill
 * in records for tests to vary.
 */
#include "support/store_fixture.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

void StoreTest::SetUp() {
  db::reset_for_tests();
  auto opened = db::init_db(data_dir_.path());
  ASSERT_TRUE(opened.has_value()) << opened.error();
}

void StoreTest::TearDown() {
  db::reset_for_tests();
}

void StoreTest::exec_sql(const std::string& sql) {
  db::StoreLock store;
  char* message = nullptr;
  const int rc = sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, &message);
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
  ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
}

std::vector<std::string> StoreTest::query_column(const std::string& sql) {
  db::StoreLock store;
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> values;
  if (sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(store.connection());
    return values;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // SQLite's text pointer lasts only until the next step, so the value is copied at once. A
    // stored text "NULL" looks the same as a real null.
    const auto* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(statement);
  return values;
}

bool exec_in_another_process(const std::filesystem::path& store_file, const std::string& sql) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    sqlite3* other = nullptr;
    int rc = sqlite3_open_v2(store_file.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
      // Waits up to 5 s for a lock held elsewhere before giving up with SQLITE_BUSY.
      sqlite3_busy_timeout(other, 5000);
      rc = sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // The handle is closed even after a failed open, as SQLite asks. Leaving by _exit then skips
    // the exit handlers and buffered output inherited from the test program.
    sqlite3_close(other);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

db::Rule sample_rule(std::string name, int32_t priority) {
  db::Rule rule;
  rule.name = std::move(name);
  rule.priority = priority;
  rule.extensions = {"pdf"};
  rule.destination = "Sorted";
  rule.action = "move";
  return rule;
}

db::ActionLog sample_log(std::string source, std::optional<std::string> destination,
                         std::optional<std::string> fingerprint) {
  db::ActionLog log;
  log.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  log.source_path = std::move(source);
  log.destination_path = std::move(destination);
  log.action = "move";
  log.file_name = "f.pdf";
  log.file_type = "Docs";
  log.trigger = "manual";
  log.run_id = "1-2-3";
  log.file_extension = "pdf";
  log.file_size = 12;
  log.fingerprint = std::move(fingerprint);
  return log;
}

}  // namespace testing_support
