#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/db.h"
#include "support/store_fixture.h"

namespace db {
namespace {

// SQLite's small blocks are kept by the thread that freed them and handed out again;
// a value must come back whole whichever threads its blocks went through, and a thread
// that ends gives its kept blocks back (the leak check at exit would find them).
class SqliteMemory : public testing_support::StoreTest {};

TEST_F(SqliteMemory, ValuesOfEverySizeSurviveThreadsThatComeAndGo) {
  // Around each size-class edge, past the largest kept block, and one grown many times.
  const std::vector<size_t> lengths = {1, 15, 16, 17, 1000, 1024, 1025, 4096, 300000};
  std::multiset<std::string> written;
  for (int t = 0; t < 4; ++t) {
    for (const size_t length : lengths)
      written.insert(std::string(length, static_cast<char>('a' + t)));
  }
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (const size_t length : lengths) {
          const auto name = std::string(length, static_cast<char>('a' + t));
          if (wave == 0) {
            EXPECT_TRUE(add_rule(testing_support::sample_rule(name)).has_value());
          }
          EXPECT_TRUE(get_rules().has_value());
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const auto rules = get_rules();
  ASSERT_TRUE(rules.has_value()) << rules.error();
  std::multiset<std::string> read;
  for (const Rule& rule : *rules) read.insert(rule.name);
  EXPECT_EQ(read, written);
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is still freed memory to the sanitizer: reading it is reported.
TEST_F(SqliteMemory, AKeptBlockIsReportedWhenReadAfterItWasFreed) {
  auto* block = static_cast<volatile char*>(sqlite3_malloc(40));
  ASSERT_NE(block, nullptr);
  block[0] = 'x';
  sqlite3_free(const_cast<char*>(block));
  EXPECT_DEATH((void)block[0], "use-after-poison");
  // Handed out again, the same block can be used.
  auto* again = static_cast<volatile char*>(sqlite3_malloc(40));
  again[0] = 'y';
  EXPECT_EQ(again[0], 'y');
  sqlite3_free(const_cast<char*>(again));
}
#endif

}  // namespace
}  // namespace db
