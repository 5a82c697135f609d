// The login item as an XDG autostart entry.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "lib/autostart.h"
#include "lib/directories.h"

namespace lib {
namespace {

// Characters that make the Desktop Entry rules quote an argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string AutostartEntry::exec_value(const std::filesystem::path& executable) {
  const std::string path = common::path_text(executable);
  std::string argument;
  const bool quoted = path.find_first_of(kReserved) != std::string::npos;
  for (const char c : path) {
    // Inside quotes, '"', '`', '$' and '\' take a backslash.
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    // '%' would start a field code.
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quoted) argument = "\"" + argument + "\"";
  // The value's own escapes apply on top of the quoting: a backslash is written twice,
  // and a line break cannot stand in a value as it is.
  std::string value;
  for (const char c : argument) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c == '\n') {
      value += "\\n";
    } else {
      value += c;
    }
  }
  return value + " --autostart";
}

common::Result<std::filesystem::path> AutostartEntry::entry_path() const {
  const auto config = config_home();
  if (!config) return common::fail("No home directory to keep the login item in");
  return *config / "autostart" / "tarnu.desktop";
}

common::Status AutostartEntry::enable() const {
  TARNU_ASSIGN_OR_RETURN(const std::filesystem::path path, entry_path());
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return common::fail(common::os_error_text(error.value()));
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Tarnu\n"
      "Comment=Keeps your folders in order\n"
      "Exec=" +
      exec_value(executable_) +
      "\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return common::write_file_durably(path, entry);
}

common::Status AutostartEntry::disable() const {
  TARNU_ASSIGN_OR_RETURN(const std::filesystem::path path, entry_path());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return common::fail(common::last_os_error());
  return {};
}

common::Result<bool> AutostartEntry::is_enabled() const {
  TARNU_ASSIGN_OR_RETURN(const std::filesystem::path path, entry_path());
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return S_ISREG(status.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return common::fail(common::last_os_error());
}

}  // namespace lib
