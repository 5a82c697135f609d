// The review request and the other hand-over slots the page takes.
#include "commands/commands.h"
#include "lib/app_state.h"
#include "tray/tray.h"

namespace commands {

void show_review_cmd(lib::AppHandle& app, const std::vector<std::string>& paths,
                     lib::AppState& state) {
  state.set_review_request(paths);
  tray::show_settings_window(app);
  // The settings page may not listen yet; the request waits until it is taken.
  app.emit(lib::events::kOpenReview, nullptr);
}

std::optional<std::vector<std::string>> take_review_request_cmd(lib::AppState& state) {
  return state.take_review_request();
}

std::optional<std::string> take_add_folder_request_cmd(lib::AppState& state) {
  return state.take_add_folder_request();
}

std::optional<std::string> get_pending_open_folder_cmd() {
  // A click on a notification opens its folder at once, so no folder is ever left to
  // open; the page still asks at each focus.
  return std::nullopt;
}

}  // namespace commands
