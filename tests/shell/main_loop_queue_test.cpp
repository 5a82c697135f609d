// The main loop's queue: requests from many threads all run, on the loop's thread, each
// thread's in the order it made them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shell/desktop.h"

namespace shell {
namespace {

TEST(MainLoopQueue, RunsEveryThreadsRequestsInTheirOrderOnTheLoopsThread) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 2000;
  MainLoopQueue queue;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran = 0;
  bool off_the_loop = false;

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        queue.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) off_the_loop = true;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  // The loop turns while the requests still come in, as it does in the program.
  while (ran < kThreads * kRequests) g_main_context_iteration(nullptr, TRUE);
  for (auto& poster : posters) poster.join();

  EXPECT_FALSE(off_the_loop);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

}  // namespace
}  // namespace shell
