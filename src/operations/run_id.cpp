// Run ids: the one id form of runs, previews and preview entries.
#include <pthread.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

// The process id, asked once, and again in the child of a fork: a system call for
// every id would be one more for every file a preview plans.
pid_t process_id() {
  static std::atomic<pid_t> pid{0};
  static std::once_flag asked;
  std::call_once(asked, [] {
    pid = ::getpid();
    (void)::pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); });
  });
  return pid;
}

}  // namespace

std::atomic<uint64_t> NEXT_ID{0};

std::string new_run_id(const common::Clock& clock) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.utc_now().time_since_epoch())
          .count();
  // The counter alone keeps ids of one process apart; time and process id keep them
  // apart from earlier runs in the stored log.
  const uint64_t count = NEXT_ID.fetch_add(1, std::memory_order_seq_cst);
  return fmt::format("{}-{}-{}", static_cast<int64_t>(micros), process_id(), count);
}

}  // namespace operations
