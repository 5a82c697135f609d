// The desktop of one end-to-end test: its home, X server, session bus, driver and program.
#include "support/desktop_session.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/loopback_socket.h"

#include <cerrno>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// Absolute paths, because ChildProcess::start uses execve, which does not search PATH.
constexpr const char* kDisplayServer = "/usr/bin/Xvfb";
constexpr const char* kBusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

// The pointers lead into the strings themselves, so `texts` must outlive the result and stay
// unchanged. The null at the end is how execve finds the end of a list.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A loopback port that was free a moment ago.
common::Result<int> free_port() {
  // The listener is closed again so that the driver can bind the port. Nothing reserves it in
  // between, which is why start_driver tries more than once.
  const auto socket = listen_on_loopback(1);
  if (!socket) return common::fail(socket.error());
  ::close(socket->fd);
  return socket->port;
}

// A log that was never made gives an empty text, since logs() asks for a fixed list and not every
// test starts every process.
std::string log_of(const std::filesystem::path& path) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return "";
  return fmt::format("---- {} ----\n{}\n", path.filename().string(), read_file(path));
}

// Calls a command through the page's bridge and hands the reply to the driver's callback.
constexpr const char* kCallScript = R"JS(
const [cmd, args, done] = arguments;
const bridge = window.webkit?.messageHandlers?.tarnu;
if (!bridge) { done({ absent: true }); return; }
bridge.postMessage({ cmd, args }).then(done, (error) => done({ ok: false, rejected: String(error) }));
)JS";

// The page root draws the loading screen (a pulsing line) until the settings are loaded,
// after it has started its subscriptions.
constexpr const char* kPageShownScript = R"JS(
const root = document.getElementById("root");
return root !== null && root.children.length > 0 && root.querySelector(".animate-pulse") === null;
)JS";

}  // namespace

// Collects chunks until a newline arrives and returns the text before it; whatever was read after
// the newline is dropped. The descriptor stays open and belongs to the caller.
common::Result<std::string> read_report(int fd, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    // The remaining time is worked out anew in each round, so a child that sends its line in small
    // pieces cannot stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return common::fail("no report before the deadline");
    }
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A read of zero means that no process holds the write end any more. This works only because
    // ChildProcess::start closes the parent's copy.
    if (got <= 0) return common::fail("the child ended without a report");
    line.append(chunk, static_cast<size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

// ---- ChildProcess ---------------------------------------------------------------------------

common::Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& environment,
                                                 const std::filesystem::path& cwd,
                                                 const std::filesystem::path& log, int* report) {
  // Everything the child needs is made before the fork: after it, in a process that may
  // have other threads, the child makes system calls only.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> variables = environment;
  std::vector<char*> argument_pointers = pointers_to(arguments);
  std::vector<char*> variable_pointers = pointers_to(variables);
  const std::string directory = cwd.string();
  // Appending keeps what an earlier process wrote to the same log, as when start_driver makes
  // several attempts with driver.log.
  const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output < 0) return common::fail(fmt::format("{}: {}", log.string(), common::last_os_error()));
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_ends[2] = {-1, -1};
  if (report != nullptr && ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    ::close(output);
    ::close(nothing);
    return common::fail(common::last_os_error());
  }
  // Taken before the fork so that the child can compare it with its parent.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is sent only if the parent dies after prctl. Had it died before, the child
    // would already have another parent and would outlive the test, so it ends here.
    if (::getppid() != parent) ::_exit(127);
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(nothing, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    // The child reports on descriptor 3, the number the server command lines name. A descriptor
    // made by dup2 survives the exec, while the pipe's original ends are closed by it.
    if (report != nullptr) {
      // dup2 onto itself would leave the descriptor to be closed by exec.
      if (pipe_ends[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(pipe_ends[1], 3);
      }
    }
    ::execve(argument_pointers[0], argument_pointers.data(), variable_pointers.data());
    ::_exit(127);
  }
  // Saved at once, because the closes below may change errno.
  const int fork_error = errno;
  ::close(output);
  ::close(nothing);
  // With the parent's write end open, read_report would never see the end of the pipe after the
  // child died.
  if (report != nullptr) ::close(pipe_ends[1]);
  if (pid < 0) {
    if (report != nullptr) ::close(pipe_ends[0]);
    return common::fail(common::os_error_text(fork_error));
  }
  // Set here too, so that the group exists before the parent may signal it.
  ::setpgid(pid, pid);
  // From here the caller owns the read end and has to close it.
  if (report != nullptr) *report = pipe_ends[0];
  return ChildProcess(pid);
}

// Ends the process held so far before taking over the other one. The source is left with -1, so
// only one object ever signals the group.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Polls until the process has ended or the time is up. The result is the exit status, or 128 plus
// the signal number, so a process ended by SIGKILL gives 137. With no result the process is still
// held and may be waited for again.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds within) {
  std::optional<int> code;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      within);
  if (code) {
    // Whatever the process left running in its group goes with it.
    ::kill(-pid_, SIGKILL);
    // The process is reaped and its number may be used again by the system, so a later kill() must
    // do nothing.
    pid_ = -1;
  }
  return code;
}

// Kills the whole group, then waits for the process itself, so that no zombie is left. Calling it
// again does nothing.
void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Reaches the process alone, not its group as kill() does.
void ChildProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

// ---- DesktopSession -------------------------------------------------------------------------

DesktopSession::DesktopSession() : program_(TARNU_PROGRAM) {}

DesktopSession::~DesktopSession() {
  // The session's end asks the program to end; the kills below take whatever is left,
  // the driver first, since its group holds the program.
  if (session_) (void)session_->end();
  // Taken down in the reverse of the order in which they were started: the bus and the display go
  // last because the driver and the program run on them.
  session_.reset();
  client_.reset();
  driver_process_.reset();
  bus_.reset();
  display_.reset();
}

common::Status DesktopSession::start(const DesktopSetup& setup) {
  // The desktop must come first: it fills environment_, with which start_program runs the driver.
  if (auto ready = start_desktop(setup); !ready) return ready;
  return start_program(setup.args);
}

common::Status DesktopSession::start_desktop(const DesktopSetup& setup) {
  // Has to precede both servers, since it sets environment_ afresh and makes the runtime folder
  // that holds the bus socket.
  if (auto ready = prepare_home(setup); !ready) return ready;
  auto display = start_server(
      "X server",
      {kDisplayServer, "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      "display.log", display_);
  if (!display) return common::fail(display.error());
  // The X server picks a free display and reports its number, so a report of 5 gives DISPLAY=:5.
  // Added before the bus is started, so that the bus has it in its environment too.
  environment_.push_back("DISPLAY=:" + *display);
  auto bus = start_server("session bus",
                          {kBusDaemon, "--session", "--nofork", "--print-address=3",
                           "--address=unix:dir=" + (home() / "runtime").string()},
                          "bus.log", bus_);
  if (!bus) return common::fail(bus.error());
  bus_address_ = *bus;
  environment_.push_back("DBUS_SESSION_BUS_ADDRESS=" + *bus);
  return {};
}

common::Status DesktopSession::start_program(const std::vector<std::string>& program_args) {
  if (auto ready = start_driver(); !ready) return ready;

  // The program's own arguments follow --automation, and the driver passes the list on when it
  // launches the binary.
  common::Json args = common::Json::array({"--automation"});
  for (const auto& arg : program_args) args.push_back(arg);
  const common::Json capabilities = {
      {"alwaysMatch",
       {{"browserName", "tarnu"},
        {"webkitgtk:browserOptions", {{"binary", program_.string()}, {"args", args}}}}}};
  auto session = WebDriverSession::create(*client_, capabilities);
  if (!session) return common::fail("no session: " + session.error());
  session_.emplace(std::move(*session));
  auto main = session_->window_handle();
  if (!main) return common::fail(main.error());
  // Remembered because window_urls switches through all the windows and needs one to come back to.
  main_window_ = *main;
  return {};
}

common::Status DesktopSession::prepare_home(const DesktopSetup& setup) {
  program_ = setup.program.empty() ? std::filesystem::path(TARNU_PROGRAM) : setup.program;
  std::error_code error;
  for (const char* folder : {"data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(home() / folder, error);
    if (error) return common::fail(error.message());
  }
  ::chmod((home() / "runtime").c_str(), 0700);
  if (setup.downloads_folder) {
    std::filesystem::create_directories(downloads(), error);
    if (error) return common::fail(error.message());
    write_file(config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  } else {
    // This folder is named but not created here, so the program finds a download setting that
    // leads nowhere.
    write_file(config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/No Downloads\"\n");
  }
  // The whole environment of the children: nothing is inherited from the test's own, so a
  // developer's settings cannot change the outcome.
  environment_ = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home().string(),
      "XDG_DATA_HOME=" + (home() / "data").string(),
      "XDG_CONFIG_HOME=" + config_home().string(),
      "XDG_CACHE_HOME=" + (home() / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home() / "runtime").string(),
      "LANG=C.UTF-8",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      // With "1" the driver's screenshots of an idle page never come back.
      "WEBKIT_DISABLE_DMABUF_RENDERER=0",
      // GTK and WebKit keep their memory to the end of the process by design.
      "ASAN_OPTIONS=detect_leaks=0",
      "UBSAN_OPTIONS=print_stacktrace=1",
  };
  for (const auto& entry : setup.environment) {
    // The equals sign is kept in the compared prefix, so an entry for HOME replaces HOME=... and
    // leaves a variable such as HOMEPAGE alone.
    const std::string name = entry.substr(0, entry.find('=')) + "=";
    std::erase_if(environment_, [&](const std::string& set) { return set.starts_with(name); });
    environment_.push_back(entry);
  }
  return {};
}

common::Result<std::string> DesktopSession::start_server(std::string_view what,
                                                         const std::vector<std::string>& argv,
                                                         const std::string& log,
                                                         std::optional<ChildProcess>& slot) {
  int report = -1;
  auto server = ChildProcess::start(argv, environment_, home(), home() / log, &report);
  if (!server) return common::fail(fmt::format("{}: {}", what, server.error()));
  // Handed to the slot before the report is read, so that the session holds the server even when
  // no report comes.
  slot.emplace(std::move(*server));
  auto line = read_report(report, kPatience);
  ::close(report);
  if (!line) return common::fail(fmt::format("{}: {}", what, line.error()));
  return line;
}

common::Status DesktopSession::start_driver() {
  // Another test may take the free port first; then the driver ends and another is tried.
  std::string last_error;
  // Each attempt takes a new port and a new process. The members are set only after success, so a
  // failed attempt leaves no client behind for a driver that is gone.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = free_port();
    if (!port) return common::fail(port.error());
    auto driver = ChildProcess::start({kDriver, fmt::format("--port={}", *port)}, environment_,
                                      home(), home() / "driver.log");
    if (!driver) return common::fail("driver: " + driver.error());
    auto client = std::make_unique<WebDriverClient>(*port);
    bool ended = false;
    // The wait stops on either outcome, an answer or the driver's end, and `ended` tells them
    // apart afterwards.
    const bool ready = eventually(
        [&] {
          // Asked before the status, since another process that took the port might answer in the
          // driver's place.
          if (driver->wait(0ms)) {
            ended = true;
            return true;
          }
          return client->get("/status").has_value();
        },
        kPatience);
    if (ready && !ended) {
      driver_process_.emplace(std::move(*driver));
      client_ = std::move(client);
      return {};
    }
    last_error = ended ? "the driver ended" : "the driver did not answer";
  }
  return common::fail("driver: " + last_error);
}

// The driver gives the address of the current window only, so each window is switched to in turn.
// On success the main window is current again; after an error another one may be.
common::Result<std::vector<std::pair<std::string, std::string>>> DesktopSession::window_urls() {
  auto handles = session_->window_handles();
  if (!handles) return common::fail(handles.error());
  std::vector<std::pair<std::string, std::string>> urls;
  for (const auto& handle : *handles) {
    if (auto switched = session_->switch_to_window(handle); !switched) {
      return common::fail(switched.error());
    }
    auto url = session_->current_url();
    if (!url) return common::fail(url.error());
    urls.emplace_back(handle, *url);
  }
  if (auto back = session_->switch_to_window(main_window_); !back) {
    return common::fail(back.error());
  }
  return urls;
}

// Looks again until a window matches or the time is up. On success the found window stays current,
// unlike after window_urls. If several match, the last one listed is taken.
common::Result<std::string> DesktopSession::switch_to_window_ending(
    std::string_view suffix, std::chrono::milliseconds within) {
  std::string found;
  std::string last_error;
  eventually(
      [&] {
        auto urls = window_urls();
        if (!urls) {
          // An error does not end the search, as a window may close between being listed and being
          // switched to. The last one is kept for the failure message.
          last_error = urls.error();
          return false;
        }
        for (const auto& [handle, url] : *urls) {
          if (url.ends_with(suffix)) found = handle;
        }
        return !found.empty();
      },
      within);
  if (found.empty()) {
    return common::fail(fmt::format("no window ends in \"{}\" {}", suffix, last_error));
  }
  if (auto switched = session_->switch_to_window(found); !switched) {
    return common::fail(switched.error());
  }
  return found;
}

common::Status DesktopSession::wait_for_page(std::chrono::milliseconds within) {
  std::string last_error = "it still shows the loading screen";
  const bool shown = eventually(
      [&] {
        auto answer = session_->execute(kPageShownScript);
        if (!answer) last_error = answer.error();
        // Compared with JSON true, so a null or any other value counts as not shown yet. A failed
        // script is likewise tried again until the time is up.
        return answer && *answer == true;
      },
      within);
  if (!shown) return common::fail("the page did not show: " + last_error);
  return {};
}

common::Result<common::Json> DesktopSession::call(std::string_view command,
                                                  const common::Json& args) {
  // The reply comes back whole, failures included; value_of is the call that unpacks it.
  return session_->execute_async(kCallScript, common::Json::array({command, args}));
}

common::Result<common::Json> DesktopSession::value_of(std::string_view command,
                                                      const common::Json& args) {
  auto reply = call(command, args);
  if (!reply) return reply;
  // A reply without "ok" counts as a failure. So {"absent": true}, which the script gives on a
  // page without the bridge, becomes an error that quotes it.
  if (!reply->is_object() || reply->value("ok", false) != true) {
    return common::fail(fmt::format("{} answered {}", command, reply->dump()));
  }
  // A command that succeeds without a value gives JSON null.
  return reply->value("value", common::Json());
}

// Runs the program without the driver, and so without --automation, but on the same display, bus
// and home. The caller owns the process.
common::Result<ChildProcess> DesktopSession::start_program_directly(
    const std::vector<std::string>& args, const std::filesystem::path& cwd,
    const std::string& log) {
  std::vector<std::string> argv = {program_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::start(argv, environment_, cwd, home() / log);
}

common::Result<int> DesktopSession::launch_again(const std::vector<std::string>& args,
                                                 const std::filesystem::path& cwd,
                                                 std::chrono::milliseconds within) {
  auto launch = start_program_directly(args, cwd, "second-launch.log");
  if (!launch) return common::fail(launch.error());
  const auto code = launch->wait(within);
  // No exit code means that the program was still running when the time was up.
  if (!code) return common::fail("the second launch did not end");
  return *code;
}

std::string DesktopSession::logs() const {
  std::string text;
  // Only these names are gathered, so output from start_program_directly shows up here only if its
  // log is given one of them.
  for (const char* name :
       {"display.log", "bus.log", "driver.log", "second-launch.log", "direct-launch.log"}) {
    text += log_of(home() / name);
  }
  return text;
}

}  // namespace testing_support
