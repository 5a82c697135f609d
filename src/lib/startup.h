// Start-up of the program: the environment rule of the entry point, the settling of what
// an earlier process left unfinished, and the start-up hook, everything the program does
// once before it serves the page. Each is called once, by the thread that starts the
// program, before the page's first command; the locks each takes are told at it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "lib/app_handle.h"

namespace lib {

struct AppState;

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" when it is unset or not valid UTF-8; any
// other value, the empty one included, stays. Must run first thing in main, before
// GLib, GDBus or WebKit start a thread: the environment is not safe to change once other
// threads may read it. A failure to set it ends the program.
void apply_environment_rule();

// Settles the file actions that an earlier process was killed in (the record of an
// action that did not happen is withdrawn, an action half done is finished) and sweeps
// its unfinished copies, then deletes the staging folders of the archive imports that
// an earlier process did not live to finish (archive::remove_interrupted_imports), right
// after the store opens and before any file is organized. A failure to settle is written
// as one "[store] ..." line on standard error; the sweep of the imports never fails.
void settle_interrupted_actions();

// The start-up hook, run once on the main thread before any command of a page: the data
// directory and the store (a store that cannot be opened ends the program with "Failed
// to initialize database: ..."), then settle_interrupted_actions; on the first run, a real
// Downloads folder watched "silent", the built-in rules and the first-run flag cleared; the tray;
// the settings window on a first run not started with "--autostart"; the "--add-folder" hand-over;
// the login item brought in line with the stored setting; watching; the scheduler.
// `args` is the whole command line as the program got it, the program path first. Fails only with
// the tray's error, which ends the program. Takes the watcher mutex for the start of watching.
[[nodiscard]] common::Status setup_app(const std::shared_ptr<AppHandle>& app, AppState& state,
                                       const std::vector<std::string>& args);

}  // namespace lib
