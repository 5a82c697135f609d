// Where the program keeps its data, its cache and its configuration, and which program
// it is.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/directories.h"

namespace lib {

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base_directory(const char* variable,
                                                        std::string_view fallback_under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  if (const auto home = home_directory()) return *home / fallback_under_home;
  return std::nullopt;
}

std::optional<std::filesystem::path> data_directory() {
  // Without a home the program opens no store, even when $XDG_DATA_HOME names a folder
  // (see setup_app); the other base directories need no home then.
  if (!home_directory()) return std::nullopt;
  const auto data_home = xdg_base_directory("XDG_DATA_HOME", ".local/share");
  if (!data_home) return std::nullopt;
  return *data_home / (is_beta_build() ? "tarnu-beta" : "tarnu");
}

std::optional<std::filesystem::path> cache_home() {
  return xdg_base_directory("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> config_home() {
  return xdg_base_directory("XDG_CONFIG_HOME", ".config");
}

bool is_beta_build() {
  return std::string_view(TARNU_VERSION).find("beta") != std::string_view::npos;
}

std::filesystem::path own_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("tarnu") : path;
}

}  // namespace lib
