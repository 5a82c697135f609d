// Where the program and its files are: the user's home, the XDG base directories, the
// data directory (whose name tells a beta build) and the running executable.
//
// These functions read the environment and the password database only; they keep no
// state and take no lock, and any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace lib {

// The user's home directory: $HOME when set and not empty, else the password database.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();
// An XDG base directory: the environment variable when it holds an absolute path (an
// empty or relative value counts as unset), else `fallback_under_home` under the home
// directory. Nothing when the variable does not hold an absolute path and no home
// directory can be found.
[[nodiscard]] std::optional<std::filesystem::path> xdg_base_directory(
    const char* variable, std::string_view fallback_under_home);
// The data directory: the XDG base directory of $XDG_DATA_HOME (~/.local/share), joined
// with "tarnu" ("tarnu-beta" in a beta build). Nothing when no home directory can be
// found, even with $XDG_DATA_HOME set.
[[nodiscard]] std::optional<std::filesystem::path> data_directory();
// The per-user cache home: the XDG base directory of $XDG_CACHE_HOME (~/.cache).
[[nodiscard]] std::optional<std::filesystem::path> cache_home();
// The per-user configuration home: the XDG base directory of $XDG_CONFIG_HOME
// (~/.config).
[[nodiscard]] std::optional<std::filesystem::path> config_home();
// True when the program's version text contains "beta".
[[nodiscard]] bool is_beta_build();
// The running executable, for the login item to start; "tarnu" when it cannot be told.
[[nodiscard]] std::filesystem::path own_executable();

}  // namespace lib
