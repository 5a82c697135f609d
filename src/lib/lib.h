// Start-up of the program: where its data lives, and (with the shell) the start-up
// sequence and the shared application state.
//
// The functions here read the environment only; any thread may call them.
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

}  // namespace lib
