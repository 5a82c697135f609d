// Where the program and its files are: the user's home, the data directory (whose name tells a beta build) and the running executable.
//
// These functions read the environment and the password database only; they keep no
// state and take no lock, and any thread may call them.
#pragma once

#include <filesystem>
#include <optional>

namespace lib {

// The user's home directory: $HOME when set and not empty, else the password database.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();
// The data directory: $XDG_DATA_HOME when it holds an absolute path, else
// ~/.local/share, joined with "tarnu" ("tarnu-beta" in a beta build). Nothing when no
// home directory can be found, even with $XDG_DATA_HOME set.
[[nodiscard]] std::optional<std::filesystem::path> data_directory();
// The per-user cache home: $XDG_CACHE_HOME when it holds an absolute path, else
// ~/.cache. Nothing when no home directory can be found.
[[nodiscard]] std::optional<std::filesystem::path> cache_home();
// True when the program's version text contains "beta".
[[nodiscard]] bool is_beta_build();
// The running executable, for the login item to start; "tarnu" when it cannot be told.
[[nodiscard]] std::filesystem::path own_executable();

}  // namespace lib
