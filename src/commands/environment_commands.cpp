// Commands that report on the environment: version, system language, Downloads folder,
// file-manager integration, and the greeting.
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <sys/stat.h>

#include "commands/commands.h"
#include "lib/directories.h"

namespace commands {
namespace {

// The download entry of the XDG user directories ($XDG_CONFIG_HOME/user-dirs.dirs),
// as the desktop writes it: XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path.
std::optional<std::string> user_dirs_download_entry() {
  // The home comes first even when $XDG_CONFIG_HOME names a folder: "$HOME" in the entry
  // needs it.
  const auto home = lib::home_directory();
  if (!home) return std::nullopt;
  const auto config = lib::config_home();
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    const std::string_view key = "XDG_DOWNLOAD_DIR=";
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() < 2 || value.front() != '"') continue;
    const size_t close = value.find('"', 1);
    if (close == std::string::npos) continue;
    value = value.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      value = home->string() + value.substr(5);
    } else if (!value.starts_with("/")) {
      continue;
    }
    // The last entry counts, as for a shell that sources the file. Desktops accept
    // "$HOME/Downloads/" too; the folder is stored and compared without the "/".
    found = common::folder_text(common::lossy_utf8(value));
  }
  return found;
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A POSIX locale name such as "pt_BR.UTF-8@euro" as a language tag, "pt-BR".
std::optional<std::string> locale_tag() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string name = value;
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace

std::string greet(const std::string& name) {
  return fmt::format("Hello, {}! Tarnu keeps your folders in order.", name);
}

std::pair<bool, bool> explorer_integration_status_cmd() {
  return {false, false};
}

common::Status explorer_integration_cmd(bool) {
  return common::fail("Explorer integration is available on Windows");
}

std::pair<std::string, std::string> get_version_cmd() {
  return {TARNU_VERSION, TARNU_RELEASE_DATE};
}

std::string get_downloads_folder() {
  if (auto entry = user_dirs_download_entry()) return *entry;
  if (const auto home = lib::home_directory()) {
    if (const std::string text = home->string(); common::is_valid_utf8(text)) return text;
  }
  return "/tmp";
}

std::optional<std::string> existing_downloads_folder() {
  const auto home = lib::home_directory();
  std::optional<std::string> candidate = user_dirs_download_entry();
  if (!candidate && home) candidate = common::path_text(*home / "Downloads");
  if (!candidate || !is_directory(*candidate)) return std::nullopt;
  // An entry that names the home folder itself (as desktops write for a disabled
  // folder) or the temporary folder is no Downloads folder.
  const std::string folder = common::folder_text(*candidate);
  if ((home && folder == common::folder_text(home->string())) || folder == "/tmp" ||
      folder == "/") {
    return std::nullopt;
  }
  return folder;
}

std::string get_system_language() {
  const std::string tag = locale_tag().value_or("en");
  const std::string language = common::to_lower(tag.substr(0, tag.find('-')));
  for (const char* known : {"pl", "it", "de", "fr", "ru", "ja", "es", "uk", "vi"}) {
    if (language == known) return language;
  }
  if (language == "zh") return "zh-CN";
  return "en";
}

}  // namespace commands
