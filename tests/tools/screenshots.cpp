// tarnu-screenshots OUTPUT_FOLDER: starts the desktop program through the driver in a
// desktop of its own (as the end-to-end tests do), opens the popup and the settings
// window, and saves a PNG of each in the light and the dark theme into the folder: the
// settings window on its first tab and on each other tab, the review queue and the history
// showing files whose long names hold markup, script and text-key syntax. Last, the whole
// screen as a click on the tray icon at the right end of a panel at the top leaves it: the
// popup opened below the icon.
#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/fake_tray_host.h"
#include "support/temp_dir.h"
#include "support/x_windows.h"

namespace {

using common::Json;
using testing_support::DesktopSession;

constexpr const char* kThemeScript =
    R"JS(return document.documentElement.classList.contains("dark") === (arguments[0] === "dark");)JS";

// Chooses the navigation entry named by the first argument; true once its tab shows what
// the second, a selector, finds, and every image of the page has loaded.
constexpr const char* kOpenTabScript = R"JS(
  const [label, ready] = arguments;
  const entry = [...document.querySelectorAll("nav button")].find((b) => b.textContent === label);
  if (entry?.getAttribute("aria-current") !== "page") entry?.click();
  const loaded = [...document.images].every((image) => image.complete && image.naturalWidth > 0);
  return document.querySelector(ready) !== null && loaded;
)JS";

// Answers after two drawn frames and half a second more.
constexpr const char* kSettleScript = R"JS(
  const done = arguments[arguments.length - 1];
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 500)));
)JS";

// What the review queue and the history show once their rows are in.
constexpr const char* kRowsShown = R"(main [aria-busy="false"] input[type=checkbox])";

// A name that would run script, become markup or be read as a text key if handled
// carelessly, and that is too long for one line.
constexpr const char* kHostileName =
    "a\");alert(1);<img src=x onerror=alert(2)>{{count}}$t(app.name) quarterly report of "
    "the northern region with every appendix and the signed cover letter.pdf";

// One screenshot: the window, and the tab of the settings window when one is named.
struct Shot {
  std::string route;
  std::string name;
  std::string tab;
  // A selector for what the tab shows once it has loaded.
  std::string ready;
};

common::Status shoot(DesktopSession& session, const Shot& shot, const std::string& theme,
                     const std::filesystem::path& folder) {
  auto& driver = session.driver();
  if (auto window = session.switch_to_window_ending(shot.route); !window) {
    return common::fail(window.error());
  }
  // The reload happens after the script has returned: the old document is marked, so that
  // nothing below looks at it.
  if (auto reloaded = driver.execute("window.__replaced = true; location.reload();"); !reloaded) {
    return common::fail(reloaded.error());
  }
  if (!testing_support::eventually(
          [&] { return driver.execute("return window.__replaced === undefined;") == true; })) {
    return common::fail(fmt::format("the page {} was not loaded again", shot.route));
  }
  if (auto shown = session.wait_for_page(); !shown) return shown;
  auto themed = driver.execute(kThemeScript, Json::array({theme}));
  if (!themed || *themed != true) {
    return common::fail(fmt::format("the page {} does not show the {} theme", shot.route, theme));
  }
  if (!shot.tab.empty() && !testing_support::eventually([&] {
        return driver.execute(kOpenTabScript, Json::array({shot.tab, shot.ready})) == true;
      })) {
    return common::fail(fmt::format("the tab {} does not show {}", shot.tab, shot.ready));
  }
  // The navigation's colours change over a short transition, and a loaded image is drawn a
  // moment after it has loaded: the picture waits for both.
  if (auto settled = driver.execute_async(kSettleScript); !settled) {
    return common::fail(settled.error());
  }
  auto png = driver.screenshot();
  if (!png) return common::fail(png.error());
  const auto path = folder / fmt::format("{}-{}.png", shot.name, theme);
  std::ofstream(path, std::ios::binary) << *png;
  std::printf("%s\n", path.c_str());
  return {};
}

// The screen once a click on the tray icon at (1270, 10), on the panel, has opened the
// popup, which then stands below the panel at the screen's right edge.
common::Status shoot_popup_by_the_tray_icon(DesktopSession& session,
                                            testing_support::FakeTrayHost& host,
                                            const std::filesystem::path& folder) {
  auto item = host.wait_for_item();
  if (!item) return common::fail(item.error());
  // The screen shows the panel and the popup alone.
  if (auto back = session.driver().switch_to_window(session.main_window()); !back) return back;
  if (auto closed = session.value_of("close_settings"); !closed) {
    return common::fail(closed.error());
  }
  if (auto clicked = host.activate(*item, 1270, 10); !clicked) return clicked;
  const bool placed = testing_support::eventually([&] {
    const auto windows = testing_support::shown_top_levels(session.environment());
    return windows && std::ranges::any_of(*windows, [](const auto& window) {
             return window.size == "300x420" && window.x == 980 && window.y == 32;
           });
  });
  if (!placed) return common::fail("the popup did not open below the tray icon");
  if (auto window = session.switch_to_window_ending("#/popup"); !window) {
    return common::fail(window.error());
  }
  if (auto settled = session.driver().execute_async(kSettleScript); !settled) {
    return common::fail(settled.error());
  }
  const auto path = folder / "popup-by-the-tray-icon.png";
  if (auto saved = testing_support::save_screen(session.environment(), path); !saved) {
    return saved;
  }
  std::printf("%s\n", path.c_str());
  return {};
}

common::Status run(const std::filesystem::path& folder) {
  DesktopSession session;
  if (auto desktop = session.start_desktop(); !desktop) return desktop;
  // The panel and the tray host are there before the program, as on a desktop.
  auto panel =
      testing_support::Panel::show(session.environment(), testing_support::Panel::Edge::kTop, 32);
  if (!panel) return common::fail(panel.error());
  auto host = testing_support::FakeTrayHost::start(session.bus_address());
  if (!host) return common::fail(host.error());
  // A first run opens the settings window by itself.
  if (auto started = session.start_program(); !started) return started;
  // One file waits in the watched Downloads folder for its grace period, for the review;
  // one is organized from another folder at once, for the history.
  testing_support::write_file(session.downloads() / kHostileName, "%PDF-1.4\n%%EOF\n");
  const auto inbox = session.home() / "Inbox";
  std::filesystem::create_directories(inbox);
  testing_support::write_file(inbox / kHostileName, "%PDF-1.4\n%%EOF\n");
  if (auto scanned = session.value_of("scan_folder_cmd", {{"path", inbox.string()}}); !scanned) {
    return common::fail(scanned.error());
  }
  if (auto popup = session.value_of("show_popup_cmd"); !popup) return common::fail(popup.error());
  for (const std::string theme : {"light", "dark"}) {
    if (auto back = session.driver().switch_to_window(session.main_window()); !back) return back;
    auto settings = session.value_of("get_settings_cmd");
    if (!settings) return common::fail(settings.error());
    (*settings)["theme"] = theme;
    if (auto saved = session.value_of("update_settings_cmd", {{"settings", *settings}}); !saved) {
      return common::fail(saved.error());
    }
    const Shot shots[] = {{"#/popup", "popup", "", ""},
                          {"#/settings", "settings", "", ""},
                          {"#/settings", "review", "Review queue", kRowsShown},
                          {"#/settings", "rules", "Rules", "main li [role=switch]"},
                          {"#/settings", "history", "History", kRowsShown},
                          {"#/settings", "ignore", "Ignore", "main select"},
                          {"#/settings", "general", "General", "main input[type=range]"},
                          {"#/settings", "about", "About", "main dl"}};
    for (const Shot& shot : shots) {
      if (auto taken = shoot(session, shot, theme, folder); !taken) {
        return common::fail(taken.error() + "\n" + session.logs());
      }
    }
  }
  if (auto taken = shoot_popup_by_the_tray_icon(session, **host, folder); !taken) {
    return common::fail(taken.error() + "\n" + session.logs());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  if (auto done = run(argv[1]); !done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
