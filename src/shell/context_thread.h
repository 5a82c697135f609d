// A GLib main context served by a thread of its own, so that what is attached to it
// (sockets, bus objects, timeouts) is dispatched there and never waits for a busy main
// loop. Only the shell and its tests include this header; it brings in GLib alone.
//
// Threads: the object is made, started, stopped and destroyed by one thread; what is
// attached to the context runs on the context's own thread.
#pragma once

#include <glib.h>

#include <thread>

namespace shell {

class ContextThread {
 public:
  ContextThread();
  ~ContextThread();  // stops first
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  [[nodiscard]] GMainContext* context() const { return context_; }

  // The context as the calling thread's default while the object lives: what GLib
  // creates meanwhile attaches to it.
  class Default {
   public:
    explicit Default(const ContextThread& owner) : context_(owner.context_) {
      g_main_context_push_thread_default(context_);
    }
    ~Default() { g_main_context_pop_thread_default(context_); }
    Default(const Default&) = delete;
    Default& operator=(const Default&) = delete;

   private:
    GMainContext* context_;
  };

  // Starts serving; what was attached before waits in the context until now.
  void start();
  // Ends the loop and joins its thread; nothing attached runs after this. Does nothing
  // when the thread was not started.
  void stop();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace shell
