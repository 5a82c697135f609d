/*
 * Runs a FUSE file system in a child Python process and steers it through extended attributes set
 * on its mount point. The constructor checks what is needed, makes the mount folder, forks the
 * server and polls until the mount appears. A step that fails there leaves its reason in unusable_
 * instead of throwing, so look at unusable() before using the path. The destructor unmounts, waits
 * for the server and removes the folder.
 */
#include "support/power_cut_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = TARNU_SOURCE_DIR "/tests/tools/power_cut_fs.py";

std::optional<std::string> cannot_mount() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("/dev/fuse is missing or not usable: ") + std::strerror(errno);
  }
  if (::geteuid() != 0) return "mounting the test's FUSE file system needs root";
  if (::access("/usr/lib/python3/dist-packages/fusepy.py", R_OK) != 0) {
    return "python3-fusepy is not installed";
  }
  return std::nullopt;
}

// A mounted folder lies on another device than its parent, so differing st_dev values show that
// the server is up. A failed stat counts as not mounted.
bool mounted(const std::filesystem::path& mount) {
  struct stat here, parent;
  return ::stat(mount.c_str(), &here) == 0 && ::stat(mount.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

}  // namespace

PowerCutFs::PowerCutFs(const std::filesystem::path& beside, FlushModel model) {
  unusable_ = cannot_mount();
  if (unusable_) return;
  std::string pattern = (beside / "power-cut-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    unusable_ = "cannot make the mount point";
    return;
  }
  mount_ = pattern;
  const char* model_name = model == FlushModel::kStrict ? "strict" : "ordered";
  server_ = ::fork();
  if (server_ == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execl(kPython, kPython, kScript, model_name, mount_.c_str(), nullptr);
    ::_exit(127);
  }
  // The server mounts once Python has started; it ends at once when it cannot.
  for (int waited = 0; waited < 3000; ++waited) {
    if (mounted(mount_)) return;
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      // The child is reaped at this point; -1 keeps the destructor from waiting for its pid again.
      server_ = -1;
      unusable_ = "the FUSE file system did not mount (status " + std::to_string(status) + ")";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 3000 rounds of 10 ms have passed. server_ keeps the pid, so the destructor still ends a slow
  // server.
  unusable_ = "the FUSE file system did not mount within 30 s";
}

PowerCutFs::~PowerCutFs() {
  if (!mount_.empty() && mounted(mount_)) (void)::umount2(mount_.c_str(), MNT_DETACH);
  if (server_ > 0) {
    int status = 0;
    // Unmounting ends the server; one that hangs is ended.
    for (int waited = 0; waited < 500 && ::waitpid(server_, &status, WNOHANG) == 0; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When the loop has already reaped the server, this returns -1 rather than 0 and the kill is
    // skipped. Only a server still running after 500 rounds of 10 ms, 5 s, gets SIGKILL.
    if (::waitpid(server_, &status, WNOHANG) == 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, &status, 0);
    }
  }
  if (!mount_.empty()) (void)::rmdir(mount_.c_str());
}

// The attribute's name carries the request: "cut" sets user.power-cut.cut on the mount's root. A
// refusal fails the test but does not stop it.
void PowerCutFs::ask(std::string_view what) const {
  const std::string name = "user.power-cut." + std::string(what);
  EXPECT_EQ(::setxattr(mount_.c_str(), name.c_str(), "1", 1, 0), 0)
      << what << ": " << std::strerror(errno);
}

void PowerCutFs::cut() const {
  ask("cut");
}

void PowerCutFs::sync() const {
  ask("sync");
}

}  // namespace testing_support
