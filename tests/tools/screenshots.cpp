// tarnu-screenshots OUTPUT_FOLDER: starts the desktop program through the driver in a
// desktop of its own (as the end-to-end tests do), opens the popup and the settings
// window, and saves a PNG of each in the light and the dark theme into the folder.
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "support/desktop_session.h"

namespace {

using common::Json;
using testing_support::DesktopSession;

constexpr const char* kThemeScript =
    R"JS(return document.documentElement.classList.contains("dark") === (arguments[0] === "dark");)JS";

common::Status shoot(DesktopSession& session, const std::string& route, const std::string& theme,
                     const std::filesystem::path& folder) {
  auto& driver = session.driver();
  if (auto window = session.switch_to_window_ending(route); !window) {
    return common::fail(window.error());
  }
  if (auto reloaded = driver.execute("location.reload();"); !reloaded) {
    return common::fail(reloaded.error());
  }
  if (auto shown = session.wait_for_page(); !shown) return shown;
  auto themed = driver.execute(kThemeScript, Json::array({theme}));
  if (!themed || *themed != true) {
    return common::fail(fmt::format("the page {} does not show the {} theme", route, theme));
  }
  auto png = driver.screenshot();
  if (!png) return common::fail(png.error());
  const std::string name = route.substr(route.rfind('/') + 1);
  const auto path = folder / fmt::format("{}-{}.png", name, theme);
  std::ofstream(path, std::ios::binary) << *png;
  std::printf("%s\n", path.c_str());
  return {};
}

common::Status run(const std::filesystem::path& folder) {
  DesktopSession session;
  // A first run opens the settings window by itself.
  if (auto started = session.start(); !started) return started;
  if (auto popup = session.value_of("show_popup_cmd"); !popup) return common::fail(popup.error());
  for (const std::string theme : {"light", "dark"}) {
    if (auto back = session.driver().switch_to_window(session.main_window()); !back) return back;
    auto settings = session.value_of("get_settings_cmd");
    if (!settings) return common::fail(settings.error());
    (*settings)["theme"] = theme;
    if (auto saved = session.value_of("update_settings_cmd", {{"settings", *settings}}); !saved) {
      return common::fail(saved.error());
    }
    for (const std::string route : {"#/popup", "#/settings"}) {
      if (auto shot = shoot(session, route, theme, folder); !shot) {
        return common::fail(shot.error() + "\n" + session.logs());
      }
    }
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
