// The "--add-folder" hand-over of a launch, and what a later launch asks of the running
// instance.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "integration/integration.h"
#include "lib/app_state.h"
#include "tray/tray.h"

namespace integration {

bool handle_folder_args(lib::AppHandle& app, lib::AppState& state,
                        const std::vector<std::string>& args,
                        const std::optional<std::string>& launch_cwd) {
  const auto flag = std::ranges::find(args, "--add-folder");
  if (flag == args.end() || std::next(flag) == args.end()) return false;
  std::filesystem::path folder(*std::next(flag));
  // A later launch names a relative folder from where it was started, which need not be
  // where the running instance was started.
  if (launch_cwd && folder.is_relative()) folder = std::filesystem::path(*launch_cwd) / folder;
  // The system would test the path only up to a NUL byte, and the whole text would be
  // offered: a path holding one names no folder.
  if (folder.native().find('\0') != std::string::npos) return false;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  // Without a trailing "/", the form in which folders are stored and compared.
  state.set_add_folder_request(common::folder_text(common::path_text(folder)));
  tray::show_settings_window(app);
  app.emit(lib::events::kAddFolderRequest, nullptr);
  return true;
}

void on_second_instance(lib::AppHandle& app, lib::AppState& state,
                        const std::vector<std::string>& args, const std::string& cwd) {
  if (handle_folder_args(app, state, args, cwd)) return;
  for (const auto window : {lib::Window::kPopup, lib::Window::kSettings}) {
    if (app.window_exists(window)) {
      app.show_window(window);
      app.focus_window(window);
      return;
    }
  }
}

}  // namespace integration
