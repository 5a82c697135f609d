// A main context on a thread of its own.
#include "shell/context_thread.h"

namespace shell {

ContextThread::ContextThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

ContextThread::~ContextThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void ContextThread::start() {
  thread_ = std::thread([this] {
    const Default serving(*this);
    g_main_loop_run(loop_);
  });
}

void ContextThread::stop() {
  if (!thread_.joinable()) return;
  // Through the context rather than g_main_loop_quit: a quit before the loop runs would
  // be lost, and the join would wait for ever.
  g_main_context_invoke(
      context_,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

}  // namespace shell
