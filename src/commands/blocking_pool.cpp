// The pool of threads that runs blocking commands off the UI thread.
#include "commands/commands.h"

namespace commands {

// Fixed worker threads take jobs from one queue under the mutex and run them outside it, while
// destruction sets the stop flag, wakes the workers and joins them.
BlockingPool::BlockingPool(size_t threads) {
  for (size_t k = 0; k < threads; ++k) {
    threads_.emplace_back([this] {
      while (true) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
          // The wait ends only on a job or on stopping, so an empty queue here means stopping.
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

}  // namespace commands
