// Run ids: the one id form of runs, previews and preview entries.
#include <unistd.h>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {

std::atomic<uint64_t> NEXT_ID{0};

std::string new_run_id(const common::Clock& clock) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.utc_now().time_since_epoch())
          .count();
  // The counter alone keeps ids of one process apart; time and process id keep them
  // apart from earlier runs in the stored log.
  const uint64_t count = NEXT_ID.fetch_add(1, std::memory_order_seq_cst);
  return fmt::format("{}-{}-{}", static_cast<int64_t>(micros), ::getpid(), count);
}

}  // namespace operations
