// The real desktop program under test, driven through WebKitWebDriver, in a desktop of
// its own: a temporary home (data, configuration and cache homes and a user-dirs file
// inside it), its own X server and its own session bus, both started here, and one
// driver on a free loopback port. Nothing is shared with another test or with the
// machine's own desktop, so tests run in parallel, each in its own process.
//
// Teardown ends the driver's session (which ends the program) and then kills every
// process started here, each with its process group (the driver's group holds the
// program and its web processes), whatever state the test left them in. The children
// also die with the test process should it be killed.
//
// One thread; a session is not shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/common.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace testing_support {

// A child process in its own process group, killed with the group when dropped.
class ChildProcess {
 public:
  // Starts `argv` with exactly `environment`, in `cwd`, standard output and error appended
  // to `log`. When `report` is given, the write end of a pipe is the child's descriptor 3
  // and the read end comes back in `*report`.
  [[nodiscard]] static common::Result<ChildProcess> start(
      const std::vector<std::string>& argv, const std::vector<std::string>& environment,
      const std::filesystem::path& cwd, const std::filesystem::path& log, int* report = nullptr);

  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { kill(); }

  // The exit status (or 128 + the signal) once the process ends, or nothing when it is
  // still running at the deadline.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds within);
  // SIGKILL to the process group, then reaps the process.
  void kill();
  // Sends the signal to the process alone.
  void signal(int number) const;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// The one line (without its end) a child writes to its report pipe `fd` once it is
// ready; fails when the child ends first or the deadline passes. The pipe stays open.
[[nodiscard]] common::Result<std::string> read_report(int fd, std::chrono::milliseconds within);

// What the program finds on its first start.
struct DesktopSetup {
  // Arguments after "--automation".
  std::vector<std::string> args = {};
  // The user-dirs file names "$HOME/Downloads", which exists; when false it names a
  // folder that does not exist.
  bool downloads_folder = true;
  // More environment entries ("NAME=value") for every process of the desktop; one that
  // names a variable the desktop sets (PATH, say) takes its place.
  std::vector<std::string> environment = {};
  // The executable started, an installed copy say; empty: the one this build made.
  std::filesystem::path program = {};
};

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Starts the desktop and the driver, then the program through a new session; the
  // driver's current window is the hidden window "main".
  [[nodiscard]] common::Status start(const DesktopSetup& setup = {});
  // The two halves of start: the desktop alone (home, X server, session bus), so that a
  // test can put servers of its own on the bus first; then the driver and the program,
  // with `args` after "--automation".
  [[nodiscard]] common::Status start_desktop(const DesktopSetup& setup = {});
  [[nodiscard]] common::Status start_program(const std::vector<std::string>& args = {});
  // Starts the program directly, not through the driver, in this desktop's environment,
  // its output going to `log` in the home: for a test that needs its exit status.
  [[nodiscard]] common::Result<ChildProcess> start_program_directly(
      const std::vector<std::string>& args, const std::filesystem::path& cwd,
      const std::string& log = "direct-launch.log");

  [[nodiscard]] WebDriverSession& driver() { return *session_; }
  [[nodiscard]] const std::string& main_window() const { return main_window_; }
  [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }
  [[nodiscard]] std::filesystem::path downloads() const { return home() / "Downloads"; }
  [[nodiscard]] std::filesystem::path config_home() const { return home() / "config"; }
  // The address of this desktop's session bus, once it runs.
  [[nodiscard]] const std::string& bus_address() const { return bus_address_; }
  // The environment of every process of this desktop.
  [[nodiscard]] const std::vector<std::string>& environment() const { return environment_; }

  // The handle of the program's window whose address ends in `suffix`, once there is one;
  // the current window is left on it.
  [[nodiscard]] common::Result<std::string> switch_to_window_ending(
      std::string_view suffix, std::chrono::milliseconds within = kPatience);
  // The addresses of the program's windows by handle; the current window is left on
  // "main".
  [[nodiscard]] common::Result<std::vector<std::pair<std::string, std::string>>> window_urls();

  // Waits until the current window's page has left its loading screen: its root has
  // drawn a view, so the subscriptions it makes when it starts are on their way.
  [[nodiscard]] common::Status wait_for_page(std::chrono::milliseconds within = kPatience);

  // Calls a command from the page of the current window, through the page's bridge, and
  // answers the bridge's reply ({ok, value} or {ok, error}). When the page has no bridge
  // the answer is {"absent": true}.
  [[nodiscard]] common::Result<common::Json> call(
      std::string_view command, const common::Json& args = common::Json::object());
  // The value of a command that must succeed; fails with the reply otherwise.
  [[nodiscard]] common::Result<common::Json> value_of(
      std::string_view command, const common::Json& args = common::Json::object());

  // Starts the program once more, directly (not through the driver), in this desktop's
  // environment, and waits for its exit status.
  [[nodiscard]] common::Result<int> launch_again(const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd,
                                                 std::chrono::milliseconds within = kPatience);

  // What the driver, the program and the desktop wrote, for a failure message.
  [[nodiscard]] std::string logs() const;

 private:
  [[nodiscard]] common::Status prepare_home(const DesktopSetup& setup);
  // Starts a server of this desktop that writes one line to its descriptor 3 once it is
  // ready, keeps it in `slot`, and answers that line.
  [[nodiscard]] common::Result<std::string> start_server(std::string_view what,
                                                         const std::vector<std::string>& argv,
                                                         const std::string& log,
                                                         std::optional<ChildProcess>& slot);
  [[nodiscard]] common::Status start_driver();

  TempDir home_;
  std::vector<std::string> environment_;
  std::optional<ChildProcess> display_;
  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> driver_process_;
  std::unique_ptr<WebDriverClient> client_;
  std::optional<WebDriverSession> session_;
  std::string main_window_;
  std::string bus_address_;
  std::filesystem::path program_;
};

}  // namespace testing_support
