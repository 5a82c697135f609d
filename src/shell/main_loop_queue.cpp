// Requests handed from any thread to the main loop, run there in the order they came.
#include "shell/desktop.h"

namespace shell {

void MainLoopQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // One idle source drains everything queued so far; a job posted while it runs
  // schedules the next one, so nothing waits behind a drain that already took its batch.
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, this, nullptr);
}

gboolean MainLoopQueue::drain(gpointer queue) {
  auto* self = static_cast<MainLoopQueue*>(queue);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->jobs_);
    self->scheduled_ = false;
  }
  for (auto& job : batch) job();
  return G_SOURCE_REMOVE;
}

}  // namespace shell
