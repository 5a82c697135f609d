// Ignore files: the ".tarnuignore" of a folder lists names that are never touched in
// that folder (its parent and child folders are not concerned).
//
// Pattern language, tried in this order: a pattern ending in "/" matches the name
// without that "/" (ASCII case folded); a pattern with "*" matches case-sensitively,
// each "*" standing for any text and each part taken at its first occurrence (no
// backtracking); any other pattern matches the equal name (ASCII case folded).
//
// No locks; any thread may call these. The file is read anew on every call, and it is
// replaced as a whole when written, so a reader sees the old or the new list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace ignore {

// The patterns of the folder's ignore file; a missing, unreadable, non-regular or
// non-UTF-8 file gives an empty list. Never fails and never waits on a named pipe.
[[nodiscard]] std::vector<std::string> load_tarnuignore(std::string_view folder);
// Writes the folder's ignore file anew (header and patterns, each "#" escaped as "\#"),
// through common::write_file_durably, whose error it answers.
[[nodiscard]] common::Status save_tarnuignore(std::string_view folder,
                                              const std::vector<std::string>& patterns);
// Whether a file name matches any of the patterns.
[[nodiscard]] bool is_ignored(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace ignore
