// Carrying out a planned action on one file: move, rename, the desktop trash or nothing.
#include <gio/gio.h>

#include <string>

#include <fmt/format.h>

#include "operations/operations.h"

namespace operations {
namespace {

// GIO follows the freedesktop trash layout: the home trash for the home file system, a
// trash folder at the top of other mounts. A volume without one (tmpfs, the usual
// temporary folders) is a normal outcome, not a fault: the file stays where it is, and
// the text says so and names it, which GIO's own text for this case does not.
common::Status move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean trashed = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (trashed) return {};
  if (error == nullptr) return common::fail("The file could not be moved to the trash");
  std::string text = error->message;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
    text = fmt::format("{} was left in place: its volume has no trash ({})",
                       common::path_text(path), text);
  }
  g_error_free(error);
  return common::fail(std::move(text));
}

}  // namespace

common::Status execute_destination(const std::filesystem::path& source, const db::Rule& rule,
                                   const std::optional<std::filesystem::path>& target) {
  if (rule.action.moves_file()) {
    if (!target) return common::fail("Missing destination");
    return move_without_overwrite(source, *target);
  }
  if (rule.action.trashes_file()) return move_to_trash(source);
  if (rule.action.leaves_file_alone()) return {};
  return common::fail("validation.action");
}

}  // namespace operations
