// Where the program keeps its data and its cache, and which program it is.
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

std::optional<std::filesystem::path> data_directory() {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  std::filesystem::path data_home = *home / ".local/share";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  }
  return data_home / (is_beta_build() ? "tarnu-beta" : "tarnu");
}

std::optional<std::filesystem::path> cache_home() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const auto home = home_directory()) return *home / ".cache";
  return std::nullopt;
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
