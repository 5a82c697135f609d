// The later launches that arrive before the program can serve them, and the order in
// which every launch is served.
#include "integration/integration.h"

namespace integration {

void LaterLaunches::arrive(std::vector<std::string> args, std::string cwd) {
  std::unique_lock lock(mutex_);
  if (!serve_) {
    waiting_.push_back({std::move(args), std::move(cwd)});
    return;
  }
  Serve serve = serve_;
  lock.unlock();
  serve(std::move(args), std::move(cwd));
}

void LaterLaunches::ready(Serve serve) {
  // The handler is published only once no launch waits: published earlier, a launch
  // arriving while the older ones are served would be served before them.
  std::unique_lock lock(mutex_);
  while (!waiting_.empty()) {
    Launch launch = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    serve(std::move(launch.args), std::move(launch.cwd));
    lock.lock();
  }
  serve_ = std::move(serve);
}

}  // namespace integration
