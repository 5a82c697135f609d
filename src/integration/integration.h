// The command-line folder hand-over and what a later launch of the program means to the
// running one. "--add-folder DIR" (the first such flag only, with an existing directory
// after it) leaves DIR for the settings window, which adds it through its own form: the
// folder is stored in the application state's add-folder slot, the settings window is
// shown and "add-folder-request" tells the page to take it. A later launch without that
// request brings the popup (or else the settings window) to the front; it creates no
// window.
//
// Arguments and working directories are the bytes the launch was started with: the
// directory test uses them as they are, and the stored folder is their path text
// (invalid UTF-8 replaced by U+FFFD), as every path handed to the page is, in the form of
// common::folder_text ("Downloads/" handed over as "Downloads").
//
// Later launches that arrive while start-up has not yet opened the store wait in
// LaterLaunches, which serves every launch in the order it arrived.
//
// Threads and locks: handle_folder_args runs on the main thread at start-up,
// on_second_instance on the single-instance service's thread. Both take only the leaf
// locks of the application state (one set or take each) and the store connection for
// the window title; everything that reaches the desktop goes through the application
// handle, which carries it to the main loop.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_handle.h"

namespace lib {
struct AppState;
}

namespace integration {

// Acts on "--add-folder DIR" in `args` (the program path first). A relative DIR of a
// later launch is taken from that launch's working directory (`launch_cwd`), and is
// stored joined to it, not made canonical; at start-up (no `launch_cwd`) it is tested
// and stored as given. True when it acted; false when there is no such flag, no argument
// after it, or that argument is not an existing directory (a text holding a NUL byte
// names none).
bool handle_folder_args(lib::AppHandle& app, lib::AppState& state,
                        const std::vector<std::string>& args,
                        const std::optional<std::string>& launch_cwd = std::nullopt);

// The handler of a later launch, with its argument list (program path first) and
// working directory.
void on_second_instance(lib::AppHandle& app, lib::AppState& state,
                        const std::vector<std::string>& args, const std::string& cwd);

// The later launches of the program, served in the order they arrived. Until ready,
// each one waits; ready serves the waiting ones, oldest first, on its own thread, and a
// launch that arrives meanwhile waits behind them; after that each launch is served as
// it arrives. arrive runs on the single-instance service's thread, ready once, on the
// main thread, when start-up has opened the store. The mutex is a leaf lock and is never
// held while a launch is served, so serving one may take any lock.
class LaterLaunches {
 public:
  using Serve = std::function<void(std::vector<std::string> args, std::string cwd)>;

  void arrive(std::vector<std::string> args, std::string cwd);
  void ready(Serve serve);

 private:
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };

  std::mutex mutex_;
  Serve serve_;                 // guarded by mutex_; empty until no launch waits
  std::deque<Launch> waiting_;  // guarded by mutex_
};

}  // namespace integration
