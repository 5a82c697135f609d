// The kernel's own file systems, told by the type of the mount that holds a folder.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/common.h"

namespace common {
namespace {

// Views of the running system, of its devices and of its kernel's state.
constexpr std::array<std::string_view, 20> kSystemFileSystems = {
    "proc",    "sysfs",       "devtmpfs", "devpts",    "cgroup",    "cgroup2",   "tracefs",
    "debugfs", "securityfs",  "pstore",   "bpf",       "configfs",  "efivarfs",  "fusectl",
    "mqueue",  "binfmt_misc", "nsfs",     "selinuxfs", "hugetlbfs", "rpc_pipefs"};

// The type of the mount whose device is `device`, from /proc/self/mountinfo: its third
// field is "major:minor", and the type follows the " - " that ends the optional fields.
std::optional<std::string> mount_type_of(dev_t device) {
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string wanted = fmt::format("{}:{}", major(device), minor(device));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers;
    if (!(fields >> id >> parent >> numbers) || numbers != wanted) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type;
    if (rest >> type) return type;
  }
  return std::nullopt;
}

}  // namespace

Status refuse_system_file_system(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return {};
  const auto type = mount_type_of(status.st_dev);
  if (!type || std::ranges::find(kSystemFileSystems, *type) == kSystemFileSystems.end()) return {};
  return fail(fmt::format("{} is on the system's {} file system, which holds no files to organize",
                          path_text(folder), *type));
}

}  // namespace common
