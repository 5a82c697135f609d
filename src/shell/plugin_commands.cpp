// The shell's plugin commands that the page uses: event subscriptions, moving and
// maximizing an undecorated window, the file dialogs, and the updater with the restart
// after an update. The permission check has run before any of them.
#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "i18n/i18n.h"
#include "shell/desktop.h"
#include "tray/tray.h"

namespace shell {
namespace {

// Runs the plugin commands by name. handle_plugin_command picks the branch and either answers at
// once or moves the responder on to a file dialog or the updater. Arguments pass through
// optional_member and required_member, whose errors name the key and the command. Event
// subscriptions sit in the listeners of their page, under ids from this one counter, so two
// windows never share an id. A dialog keeps its responder in an OpenDialog record until the user
// closes it.
uint64_t next_listener_id = 1;

// Only the part after the bar is named: key "event" of "plugin:event|listen" gives "invalid args
// `event` for command `listen`: " and the reason.
std::string invalid_argument(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, plugin_command_name(command),
                     why);
}

// An optional member of the arguments; a member given as null counts as absent.
template <class T>
common::Result<std::optional<T>> optional_member(std::string_view command, const common::Json& args,
                                                 const char* key,
                                                 common::Result<T> (*read)(const common::Json&)) {
  const auto found = args.find(key);
  if (found == args.end() || found->is_null()) return std::optional<T>();
  auto value = read(*found);
  // A member that is present but unreadable is an error, not an absent one, so a caller's default
  // never hides a wrong type.
  if (!value) return common::fail(invalid_argument(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

template <class T>
common::Result<T> required_member(std::string_view command, const common::Json& args,
                                  const char* key, common::Result<T> (*read)(const common::Json&)) {
  TARNU_ASSIGN_OR_RETURN(std::optional<T> value, optional_member(command, args, key, read));
  // Null counts as missing here too, since optional_member gives an empty value for both.
  if (!value) {
    return common::fail(invalid_argument(
        command, key,
        fmt::format("command {} missing required key {}", plugin_command_name(command), key)));
  }
  return std::move(*value);
}

// ---- Events -----------------------------------------------------------------------------------

commands::Answer listen(std::string_view command, PageWindow& page, const common::Json& args) {
  TARNU_ASSIGN_OR_RETURN(std::string event,
                         required_member(command, args, "event", &common::read_string));
  const uint64_t id = next_listener_id++;
  page.listeners.emplace(id, std::move(event));
  return common::Json(id);
}

commands::Answer unlisten(std::string_view command, PageWindow& page, const common::Json& args) {
  TARNU_ASSIGN_OR_RETURN(const uint64_t id,
                         required_member(command, args, "eventId", &common::read_u64));
  // Looks only among this page's listeners, so an id of another window removes nothing. An unknown
  // id is no error; the answer is null either way.
  page.listeners.erase(id);
  return common::Json(nullptr);
}

// ---- Window ---------------------------------------------------------------------------------

commands::Answer start_dragging(PageWindow& page) {
  // The page asks on a press; the window moves with the pointer until it is released.
  // A press already released by the time the call arrives moves nothing.
  if (page.press) {
    gtk_window_begin_move_drag(GTK_WINDOW(page.window), page.press->button, page.press->x_root,
                               page.press->y_root, page.press->time);
    // One press starts at most one move: a second call before the next press finds nothing here.
    page.press.reset();
  }
  return common::Json(nullptr);
}

commands::Answer toggle_maximize(PageWindow& page) {
  GtkWindow* window = GTK_WINDOW(page.window);
  // A window of fixed size is left as it is, and the page gets the same null answer.
  if (gtk_window_get_resizable(window)) {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  }
  return common::Json(nullptr);
}

// ---- File dialogs -----------------------------------------------------------------------------

// One filter of a dialog: {"name": "Archives", "extensions": ["zip", "tgz"]}.
struct DialogFilter {
  std::string name;
  // Written without the leading dot, which any_case_pattern adds.
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

// One bad entry fails the whole list, so a dialog never opens with only some of the filters asked
// for.
common::Result<std::vector<DialogFilter>> read_filters(const common::Json& value) {
  if (!value.is_array()) return common::fail("expected a list of filters");
  std::vector<DialogFilter> filters;
  for (const auto& entry : value) {
    if (!entry.is_object()) return common::fail("expected a filter {name, extensions}");
    DialogFilter filter;
    // The defaults stand in for missing keys: no name gives an empty one, and no extensions give a
    // filter without patterns.
    TARNU_ASSIGN_OR_RETURN(filter.name, common::read_string(entry.value("name", common::Json(""))));
    TARNU_ASSIGN_OR_RETURN(filter.extensions, common::read_string_list(entry.value(
                                                  "extensions", common::Json::array())));
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The dialogs take one argument, `options`, this record; without it every key keeps its
// default.
common::Result<DialogOptions> read_dialog_options(std::string_view command,
                                                  const common::Json& call_args) {
  const auto given = call_args.find("options");
  if (given == call_args.end() || given->is_null()) return DialogOptions{};
  // Checked before any key is looked up, so that a list or a string is refused with its type named
  // instead of being searched for keys.
  if (!given->is_object()) {
    return common::fail(
        invalid_argument(command, "options",
                         fmt::format("invalid type: {}, expected a record of dialog options",
                                     common::describe_json(*given))));
  }
  const common::Json& args = *given;
  DialogOptions options;
  TARNU_ASSIGN_OR_RETURN(options.title,
                         optional_member(command, args, "title", &common::read_string));
  TARNU_ASSIGN_OR_RETURN(options.default_path,
                         optional_member(command, args, "defaultPath", &common::read_string));
  TARNU_ASSIGN_OR_RETURN(const auto directory,
                         optional_member(command, args, "directory", &common::read_bool));
  TARNU_ASSIGN_OR_RETURN(const auto multiple,
                         optional_member(command, args, "multiple", &common::read_bool));
  TARNU_ASSIGN_OR_RETURN(auto filters, optional_member(command, args, "filters", &read_filters));
  options.directory = directory.value_or(false);
  options.multiple = multiple.value_or(false);
  options.filters = std::move(filters).value_or(std::vector<DialogFilter>{});
  return options;
}

// "*.zip" that also matches "PHOTO.ZIP": GTK 3's patterns are case-sensitive.
std::string any_case_pattern(std::string_view extension) {
  // "zip" becomes "*.[zZ][iI][pP]" and "7z" becomes "*.7[zZ]".
  std::string pattern = "*.";
  for (const char c : extension) {
    // The character functions take only values of unsigned char or EOF; a plain char may be
    // negative for bytes outside ASCII.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalpha(byte)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(byte));
      pattern += static_cast<char>(std::toupper(byte));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Inside brackets the character loses its special meaning: the extension "*" becomes
      // "*.[*]", which matches a literal asterisk and not every file.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Where a folder chooser starts: the folder the page named, else its nearest parent that
// exists, else (nothing named, a relative path) the home folder, never the recently used
// files.
std::string start_folder(const std::optional<std::string>& named) {
  // A relative path is left out because its tests would depend on the working directory of the
  // process.
  if (named && g_path_is_absolute(named->c_str())) {
    // If only "/data" exists, "/data/a/b" is tested first, then "/data/a", and "/data" is
    // returned.
    for (std::filesystem::path at(*named);; at = at.parent_path()) {
      if (g_file_test(at.c_str(), G_FILE_TEST_IS_DIR)) return at.string();
      // The root is its own parent, which ends the walk.
      if (at.parent_path() == at) break;
    }
  }
  return g_get_home_dir();
}

// Carries what the answer needs from show_dialog, which returns while the dialog is still open, to
// on_dialog_response, which frees it.
struct OpenDialog {
  commands::Responder respond;
  bool multiple = false;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer pending) {
  std::unique_ptr<OpenDialog> request(static_cast<OpenDialog*>(pending));
  // Stays null when the user cancels, so the page can tell that from a choice.
  common::Json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    common::Json chosen = common::Json::array();
    for (GSList* file = files; file != nullptr; file = file->next) {
      // File names are bytes in no promised encoding, while the answer is JSON text, so a name
      // that is not valid UTF-8 reaches the page altered.
      chosen.push_back(common::lossy_utf8(static_cast<const char*>(file->data)));
    }
    g_slist_free_full(files, g_free);
    // The shape follows the request and not the number of files: with `multiple` even one file
    // comes as a list, without it as a plain string.
    if (request->multiple) {
      answer = std::move(chosen);
    } else if (!chosen.empty()) {
      answer = chosen.front();
    }
  }
  // Drops the reference that show_dialog got when it created the dialog. The names have been
  // copied out by now, so the answer no longer depends on it.
  g_object_unref(dialog);
  request->respond(std::move(answer));
}

void show_dialog(PageWindow& page, GtkFileChooserAction action, const DialogOptions& options,
                 commands::Responder respond) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
  const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  // Without a title of its own, the folder chooser says what it chooses, in the language of
  // the program's other native texts; the desktop would otherwise show the program's name.
  std::optional<std::string> title = options.title;
  if (!title && folder) {
    title = std::string(i18n::TrayI18n(tray::tray_lang(*page.desktop->app())).get("choose_folder"));
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title ? title->c_str() : nullptr, GTK_WINDOW(page.window), action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  // Choosing a name that exists asks before the page may replace that file.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& filter : options.filters) {
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      gtk_file_filter_add_pattern(file_filter, any_case_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, file_filter);  // takes the filter
  }
  if (folder) {
    gtk_file_chooser_set_current_folder(chooser, start_folder(options.default_path).c_str());
  } else if (options.default_path) {
    const std::string& path = *options.default_path;
    // A default path that is a folder only sets where the dialog starts; any other path also
    // suggests or selects a file.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      // The file to save may not exist yet, so the path is split: "/data/out/a.zip" gives the
      // folder "/data/out" and the name "a.zip". The name is suggested even when the folder is
      // missing.
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  // Owned by the response handler from here on. Only `multiple` is copied from the options, which
  // need not live as long as the dialog.
  auto* pending = new OpenDialog{std::move(respond), options.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
  // Returns without waiting for the user; the page is answered from on_dialog_response.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void file_dialog(std::string_view command, PageWindow& page, const common::Json& args, bool save,
                 commands::Responder respond) {
  // Bad options are answered with the error before any dialog appears.
  auto options = read_dialog_options(command, args);
  if (!options) {
    respond(tl::unexpected(options.error()));
    return;
  }
  // Saving names exactly one file, so both flags are overruled whatever the page sent, and
  // on_dialog_response then answers with a string or null.
  if (save) {
    options->directory = false;
    options->multiple = false;
  }
  const GtkFileChooserAction action = save                 ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
  show_dialog(page, action, *options, std::move(respond));
}

// ---- Updates ---------------------------------------------------------------------------------

void download_and_install(std::string_view command, Desktop& desktop, const common::Json& args,
                          commands::Responder respond) {
  auto rid = required_member(command, args, "rid", &common::read_u64);
  // A missing or unreadable `rid` is answered here, and the updater is not called.
  if (!rid) {
    respond(tl::unexpected(rid.error()));
    return;
  }
  desktop.updates().download_and_install(*rid, std::move(respond));
}

commands::Answer restart(const Desktop& desktop) {
  // Returns only when the program could not be started again.
  TARNU_RETURN_IF_FAILED(
      restart_program(desktop.options().executable, desktop.options().restart_flags));
  return common::Json(nullptr);
}

}  // namespace

// Returns whether the name is known, not whether the command succeeded: a failure goes to the page
// through `respond` and still gives true. On false nothing has been answered, and that is left to
// the caller. Names are compared whole, prefix included.
bool handle_plugin_command(Desktop& desktop, PageWindow& page, std::string_view command,
                           const common::Json& args, commands::Responder respond) {
  if (command == "plugin:event|listen") {
    respond(listen(command, page, args));
  } else if (command == "plugin:event|unlisten") {
    respond(unlisten(command, page, args));
  } else if (command == "plugin:window|start_dragging") {
    respond(start_dragging(page));
  } else if (command == "plugin:window|internal_toggle_maximize") {
    respond(toggle_maximize(page));
  } else if (command == "plugin:dialog|open") {
    file_dialog(command, page, args, false, std::move(respond));
  } else if (command == "plugin:dialog|save") {
    file_dialog(command, page, args, true, std::move(respond));
  } else if (command == "plugin:updater|check") {
    desktop.updates().check(std::move(respond));
  } else if (command == "plugin:updater|download_and_install") {
    download_and_install(command, desktop, args, std::move(respond));
  } else if (command == "plugin:process|restart") {
    respond(restart(desktop));
  } else {
    return false;
  }
  return true;
}

}  // namespace shell
