// The desktop shell: the program's windows on GTK 3 and WebKitGTK, the embedded page
// served from the program's own URI scheme, the bridge over which the page calls
// commands and receives events, the window permissions of the shell's plugin commands,
// the single-instance service on the session bus, and the desktop application handle.
// It is the only module that includes GTK or WebKit headers; this header includes
// neither, so the entry point and the tests see plain C++.
//
// Threads and locks:
// - The page lookup and the permission check are pure functions; any thread.
// - SingleInstance answers later launches on a thread of its own and hands each one to
//   its handler there; the handler must only make non-blocking hand-offs (the
//   application handle's requests, the leaf locks of the application state). Its
//   release and reclaim may be called from any thread and wait for one answer of the
//   bus, under the service's leaf mutex.
// - The updater and the restart after an update are declared in shell/updater.h, with
//   their own contract.
// - Everything else runs on the main thread, which owns the GTK main loop from
//   run_program on. The desktop application handle that run_program hands out may be
//   called from any thread: every request is queued for the main loop and runs there in
//   the order it was made, and the queries (window_exists, notifications_use_markup,
//   login_item_enabled) answer from state kept under one leaf mutex, never from the
//   main loop. So no thread ever waits for the main loop, whatever locks it holds.
// - Command answers are delivered on the main thread: a command that answers on the
//   main thread replies at once; an answer from another thread (the blocking pool) is
//   queued for the main loop like any other request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app-config/app_context.h"
#include "commands/commands.h"
#include "common/common.h"
#include "lib/app_handle.h"

namespace shell {

// ---- The page's origin -------------------------------------------------------------------

// Every window shows the embedded page under this scheme and host; a URL without a host
// would have no usable origin.
inline constexpr std::string_view kPageScheme = "tarnu";
inline constexpr std::string_view kPageOrigin = "tarnu://localhost";

// ---- Serving the embedded page -----------------------------------------------------------

// What the scheme handler answers for one request.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;  // the decoded bytes of the file, or the not-found text

  bool operator==(const AssetResponse&) const = default;
};

// The file for a request URL of the page's origin: the path after the origin, without
// query and fragment, one trailing "/" removed, percent-decoded, tried as it is, with
// ".html", with "/index.html", and finally as "/index.html". The content type comes
// from the requested path, not from the file that was found. A URL outside the page's
// origin asks for the empty path, and so for the skeleton.
[[nodiscard]] AssetResponse find_asset(const run::AssetTable& table, std::string_view url);

// One Brotli stream decoded whole; nothing when it does not decode.
[[nodiscard]] std::optional<std::string> decode_brotli(std::span<const uint8_t> stream);

// ---- Placing the popup --------------------------------------------------------------------

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Where the top-left corner of a window of `width` x `height` goes so that it opens next
// to `point`: centred on it across, below it when the point is in the upper half of
// `monitor` and above it in the lower half, never over the part of the monitor outside
// `work_area` (its panels), and moved in from the work area's edges. A window larger
// than the work area starts at the work area's corner.
[[nodiscard]] lib::ScreenPoint place_next_to(lib::ScreenPoint point, int width, int height,
                                             ScreenRect monitor, ScreenRect work_area);

// ---- Window permissions ------------------------------------------------------------------

// The answer of the access check for one call of a page: nothing when the call may go
// on to its handler, else the text the call is refused with, "Command NAME not allowed
// by ACL". Own commands (no "plugin:" prefix) from the embedded page bypass the check;
// from any other origin they are refused like every plugin command.
[[nodiscard]] std::optional<std::string> refuse_call(const run::Permissions& permissions,
                                                     std::string_view command,
                                                     std::string_view window_label,
                                                     run::ExecutionContext context);

// "Command NAME not found" for an allowed plugin command that the shell does not handle,
// NAME being the part of the full name after "|".
[[nodiscard]] std::string plugin_not_found_text(std::string_view full_command);
// The part of a full plugin command name after "|" ("start_dragging"), as the shell's
// texts name the command; the whole text when it has no "|".
[[nodiscard]] std::string_view plugin_command_name(std::string_view full_command);

// The opener's URL scope: nothing when the opener may open `url`, else "Not allowed to
// open url URL". A URL must match one of the opener's allowed patterns ("*" stands for
// any run of characters) and none of its denied ones; without an opener scope nothing
// may be opened.
[[nodiscard]] std::optional<std::string> refuse_url(const run::Permissions& permissions,
                                                    std::string_view url);

// ---- Single instance -----------------------------------------------------------------------

// One running instance per user, through a name on the session bus derived from the
// program's identifier. The first launch owns the name and serves its object; a later
// launch finds the name taken, forwards its argument list (program path first) and
// working directory as byte strings, and is told to end.
class SingleInstance {
 public:
  // Called on the service's own thread for each later launch, with its arguments and
  // working directory as the bytes it was started with.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  enum class Role { kPrimary, kForwarded };

  // The most a later launch may hand over in one call: arguments (the program path
  // included), and bytes of arguments and working directory together. A real command
  // line is bounded by the system (ARG_MAX, 2 MiB with the environment by default) and
  // in practice holds a program path, a flag and a folder or a few hundred of them;
  // these leave room for any such launch while a call of megabytes or of hundreds of
  // thousands of arguments is refused before anything of it is copied.
  static constexpr size_t kMaxForwardedArguments = 4096;
  static constexpr size_t kMaxForwardedBytes = 512 * 1024;

  // Claims the name on the session bus. kForwarded: another instance runs and has been
  // handed `args` and `cwd`; the caller ends with status 0. kPrimary: this process owns
  // the name from now on and calls `handler` for every later launch whose caller runs
  // under this process's user id (a caller of another user is refused, and its claim
  // fails). A call past kMaxForwardedArguments or kMaxForwardedBytes, or with a NUL
  // byte in an argument or the working directory, is refused too, with a D-Bus error
  // saying why, and never reaches the handler. Fails with a text naming the cause when there is no
  // session bus, the name cannot be claimed or the running instance does not take the launch.
  [[nodiscard]] static common::Result<Role> claim(std::string_view identifier,
                                                  const std::vector<std::string>& args,
                                                  const std::string& cwd, Handler handler);

  // Gives the name up and returns once the bus has confirmed it, so that a process
  // started next becomes the primary instance. Without a claim there is nothing to do.
  [[nodiscard]] static common::Status release();
  // Owns the name again after release(), when a restart could not start the program.
  // Fails when another instance took it meanwhile.
  [[nodiscard]] static common::Status reclaim();
};

// ---- The desktop program -------------------------------------------------------------------

// What the program plugs into the shell.
struct Hooks {
  // Runs once on the main thread when the main loop is ready, after the hidden window
  // "main" was created and before any command of a page is served. An error ends the
  // program.
  std::function<common::Status(std::shared_ptr<lib::AppHandle> app)> setup;
  // Takes a call of a page to one of the program's own commands. False when it does
  // not know the name (the shell then answers commands::command_not_found_text).
  // `window` is the label of the window whose page called.
  std::function<bool(std::string_view name, const common::Json& args, std::string_view window,
                     std::shared_ptr<lib::AppHandle> app, commands::Responder respond)>
      command;
  // Runs on the main thread when a window of the page is gone, however it went, with
  // its label. Optional.
  std::function<void(std::string_view window)> window_closed;
};

struct Options {
  // The executable the login item starts, with "--autostart", and which an update
  // replaces and the restart after it starts.
  std::string executable;
  // What the restart after an update passes on (restart_flags of the launch).
  std::vector<std::string> restart_flags;
  // Lets WebKitWebDriver drive the windows. Only the tests ask for it.
  bool automation = false;
  // The application state's clock, which the windows time their pages' crashes with.
  // Required.
  std::shared_ptr<const common::Clock> clock;
};

// Creates the windows the context declares (the hidden "main"), runs hooks.setup, then
// dispatches events until the program ends; it does not return. The program ends
// through the application handle's exit (standard streams flushed, then the process
// ends at once: the background threads are never joined and no destructor runs), or
// with a message on standard error when setup fails.
[[noreturn]] void run_program(run::AppContext context, Hooks hooks, Options options);

}  // namespace shell
