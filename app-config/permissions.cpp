// The window permissions of the page's plugin commands.
#include <initializer_list>

#include "app-config/app_context.h"

namespace run {
namespace {

// Turns a fixed table of plugin names and their commands into the grant that the rest of the
// program reads as a Permissions record. The table is walked once per call of granted_permissions,
// which joins each plugin and command into a full name and files it under `allowed` with the same
// window entry. To grant a command, add it to the table; the loop needs no change. The opener also
// gets a URL scope, stored under the bare plugin name rather than the full command name. `denied`
// is left empty.
struct PluginGrant {
  std::string_view plugin;
  // The list only refers to its elements. They last as long as the program because the table is a
  // constant at namespace level; a PluginGrant filled from a temporary list would be left pointing
  // at dead storage.
  std::initializer_list<std::string_view> commands;
};

// What the windows may call of each plugin. The window plugin holds its default set of
// queries plus the five operations the page's drag regions and close requests need; the
// process plugin only restarts (after an installed update), it never exits.
const PluginGrant kGrant[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "theme",
      "title",
      "close",
      "hide",
      "set_focus",
      "show",
      "start_dragging"}},
};

}  // namespace

Permissions granted_permissions() {
  // One entry serves every command and is copied into each. It names windows by label and leaves
  // the webview patterns empty. A new window of the page needs its label here before these grants
  // cover it.
  const GrantEntry our_windows{ExecutionContext::kLocal, {"main", "popup", "settings"}, {}};
  Permissions permissions;
  for (const auto& [plugin, commands] : kGrant) {
    for (const auto command : commands) {
      // "process" and "restart" become "plugin:process|restart".
      std::string name = "plugin:";
      name.append(plugin).append("|").append(command);
      // emplace keeps the entry already there, so a command listed twice for one plugin still ends
      // up with a single GrantEntry.
      permissions.allowed.emplace(std::move(name), std::vector{our_windows});
    }
  }
  // The page's link handler only asks for these schemes; nothing names a file path.
  permissions.global_scopes.emplace("opener",
                                    UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}});
  permissions.own_command_check = false;
  return permissions;
}

}  // namespace run
