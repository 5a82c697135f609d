// Looks at a folder's file system: the kernel's own file systems, told by the type of the
// mount that holds a folder, and looks that end in time when a file system stops
// answering.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/common.h"
#include "common/unique_fd.h"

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

std::vector<bool> looks_in_time(std::vector<std::function<void()>> looks) {
  // Shared with the threads, which may outlive this call.
  struct Answers {
    std::mutex mutex;
    std::condition_variable given;
    std::vector<bool> ended;  // guarded by mutex
    size_t left = 0;          // guarded by mutex
  };
  auto answers = std::make_shared<Answers>();
  answers->ended.assign(looks.size(), false);
  answers->left = looks.size();
  for (size_t i = 0; i < looks.size(); ++i) {
    std::thread([answers, i, look = std::move(looks[i])] {
      look();
      {
        std::lock_guard lock(answers->mutex);
        answers->ended[i] = true;
        --answers->left;
      }
      answers->given.notify_one();
    }).detach();
  }
  std::unique_lock lock(answers->mutex);
  answers->given.wait_for(lock, kFolderAnswerLimit, [&] { return answers->left == 0; });
  return answers->ended;
}

std::optional<Result<std::string>> answer_in_time(std::function<Result<std::string>()> look) {
  auto answer = std::make_shared<Result<std::string>>();
  const auto ended = looks_in_time({[answer, look = std::move(look)] { *answer = look(); }});
  if (!ended[0]) return std::nullopt;
  return std::move(*answer);
}

void look_at_file(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::string folder_does_not_answer(std::string_view folder) {
  return fmt::format("The folder does not answer: {}", folder);
}

}  // namespace common
