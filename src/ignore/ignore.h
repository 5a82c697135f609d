// Ignore files: the ".tarnuignore" of a folder lists names that are never touched.
//
// No locks; any thread may call these. The file is read anew on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace ignore {

// The patterns of the folder's ignore file; a missing, unreadable or non-UTF-8 file
// gives an empty list. Never fails.
[[nodiscard]] std::vector<std::string> load_tarnuignore(std::string_view folder);
// Writes the folder's ignore file anew (header and patterns), replacing it as a whole:
// a failed write leaves the earlier file as it was. The error is the system's error text.
[[nodiscard]] common::Status save_tarnuignore(std::string_view folder,
                                              const std::vector<std::string>& patterns);
// Whether a file name matches any of the patterns.
[[nodiscard]] bool is_ignored(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace ignore
