#include "shell/status_notifier_item.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/as_nobody.h"
#include "support/desktop_session.h"
#include "support/fake_tray_host.h"
#include "support/private_bus.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTrayHost;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Serves the main loop, where the item answers, until `done` holds or the patience ends.
bool serve_until(const std::function<bool()>& done,
                 std::chrono::milliseconds within = testing_support::kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a call of the host, made on another thread, answers while the main loop is served.
template <class Call>
auto served(Call call) {
  auto answer = std::async(std::launch::async, call);
  serve_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
  return answer.get();
}

struct Outcome {
  int status = -1;
  std::string output;
};

// dbus-send's call with `args` on the bus at `address`, made as the user `user`, while the
// main loop is served.
Outcome call_as(uid_t user, const std::string& address, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/dbus-send", "--bus=" + address, "--print-reply"});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (user != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
      ::_exit(testing_support::kCannotDropRoot);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Outcome outcome;
  int status = 0;
  const bool ended = serve_until([&] {
    pollfd ready{out[0], POLLIN, 0};
    char buffer[4096];
    while (::poll(&ready, 1, 0) > 0) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      outcome.output.append(buffer, static_cast<size_t>(got));
    }
    return ::waitpid(child, &status, WNOHANG) == child;
  });
  ::close(out[0]);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  } else if (WIFEXITED(status)) {
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}

// A panel's host runs as the user; another user on a bus that lets other users in may
// neither click the icon nor choose from its menu, nor read the menu, and the user's own
// host still can.
TEST(StatusNotifierItem, ACallerOfAnotherUserIsRefusedEveryMethodOfTheItemAndItsMenu) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  testing_support::DesktopSession desktop;  // for its X server alone
  ASSERT_TRUE(desktop.start_desktop().has_value());
  std::optional<testing_support::ScopedEnv> display;
  for (const auto& entry : desktop.environment()) {
    if (entry.starts_with("DISPLAY=")) display.emplace("DISPLAY", entry.substr(8));
  }
  ASSERT_TRUE(display.has_value());
  testing_support::PrivateBus bus;
  // The accessibility bridge keeps what it made at its start until the process ends.
  const testing_support::ScopedEnv no_bridge("NO_AT_BRIDGE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto host = FakeTrayHost::start(bus.address());
  ASSERT_TRUE(host.has_value()) << host.error();

  int clicks = 0;
  std::vector<std::string> chosen;
  lib::TrayIcon icon{.id = "tray",
                     .tooltip = "Tarnu",
                     .menu = {{"show", "Settings"}, {"", ""}, {"quit", "Quit"}},
                     .on_menu_event = [&](std::string_view id) { chosen.emplace_back(id); },
                     .on_click = [&](const lib::TrayIconEvent&) { ++clicks; }};
  auto item = StatusNotifierItem::create(std::move(icon), "tarnu", "Tarnu", {});
  ASSERT_TRUE(item.has_value()) << item.error();
  ASSERT_TRUE(serve_until([&] { return !(*host)->items().empty(); }));
  const std::string name = (*host)->items().front();
  const auto menu = served([&] { return (*host)->menu(name); });
  ASSERT_TRUE(menu.has_value()) << menu.error();
  ASSERT_EQ(menu->size(), 3u);
  const int quit = menu->back().id;

  const std::string refusal = fmt::format(
      "Error org.freedesktop.DBus.Error.AccessDenied: A caller of user {} cannot use the tray "
      "icon of user 0",
      testing_support::kNobody);
  const std::string dest = "--dest=" + name;
  const std::vector<std::vector<std::string>> calls = {
      {dest, "/StatusNotifierItem", fmt::format("{}.Activate", kItemInterface), "int32:10",
       "int32:10"},
      {dest, "/StatusNotifierItem", fmt::format("{}.SecondaryActivate", kItemInterface), "int32:10",
       "int32:10"},
      {dest, "/StatusNotifierItem", fmt::format("{}.ContextMenu", kItemInterface), "int32:10",
       "int32:10"},
      {dest, "/MenuBar", fmt::format("{}.Event", kMenuInterface), fmt::format("int32:{}", quit),
       "string:clicked", "variant:int32:0", "uint32:0"},
      {dest, "/MenuBar", fmt::format("{}.GetLayout", kMenuInterface), "int32:0", "int32:-1",
       "array:string:"},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call[2]);
    const Outcome stranger = call_as(testing_support::kNobody, bus.address(), call);
    EXPECT_EQ(stranger.status, 1) << stranger.output;
    EXPECT_EQ(stranger.output, refusal + "\n");
  }

  // The user's own host: its calls reach the icon, and only they did.
  EXPECT_EQ(call_as(0, bus.address(), calls[0]).status, 0);
  const auto picked = served([&] { return (*host)->click_menu(name, "Quit"); });
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_TRUE(serve_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace shell
