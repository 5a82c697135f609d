/*
 * Writes a small Python FUSE server to disk, runs it as a child process and waits until its mount
 * shows up. The two processes share no memory: the flag file tells the server to hold its answers,
 * and the marker beside it tells the test that a request is waiting. A setup that fails leaves a
 * reason in unusable_ instead of throwing, so a test has to look there before it uses the folder.
 * stop() ends the child and removes the mount.
 */
#include "support/hanging_fuse_folder.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <utility>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace testing_support {

using namespace std::chrono_literals;

HangingFuseFolder::HangingFuseFolder(const std::filesystem::path& home,
                                     const std::filesystem::path& mountpoint,
                                     const std::filesystem::path& flag, Hangs hangs)
    : mountpoint_(mountpoint), held_marker_(flag.string() + ".held") {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    unusable_ = "mounting a FUSE file system needs root and /dev/fuse";
    return;
  }
  const auto server = home / "hanging_fuse.py";
  // The arguments are the mountpoint, the flag and the mode. A held request looks for the flag
  // every 50 ms. The zero timeouts keep the kernel from answering out of its cache, so a repeated
  // look reaches the server and can be held.
  testing_support::write_file(server, R"(import errno, os, stat, sys, time
import fusepy

class Hanging(fusepy.Operations):
    def __init__(self):
        self.created = set()

    def answer(self, path, opening=False):
        hangs = {"everything": True, "its-files": path != "/", "its-contents": opening}
        while hangs[sys.argv[3]] and os.path.exists(sys.argv[2]):
            open(sys.argv[2] + ".held", "w").close()
            time.sleep(0.05)

    def getattr(self, path, fh=None):
        self.answer(path)
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        if path == "/late.pdf" or path in self.created:
            return {"st_mode": stat.S_IFREG | 0o644, "st_nlink": 1, "st_size": 0}
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        self.answer(path)
        return [".", "..", "late.pdf"] + [name[1:] for name in sorted(self.created)]

    def create(self, path, mode, fi=None):
        self.answer(path)
        self.created.add(path)
        return 0

    def open(self, path, flags):
        self.answer(path, opening=True)
        return 0

    def read(self, path, size, offset, fh):
        return b""

fusepy.FUSE(Hanging(), sys.argv[1], foreground=True, nothreads=True, attr_timeout=0,
            entry_timeout=0)
)");
  // The folder has to exist before the server can mount on it.
  std::filesystem::create_directories(mountpoint);
  const std::string program = "/usr/bin/python3";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(program.c_str(), program.c_str(), server.c_str(), mountpoint.c_str(), flag.c_str(),
            hangs == kEverything ? "everything"
            : hangs == kItsFiles ? "its-files"
                                 : "its-contents",
            nullptr);
    ::_exit(127);
  }
  // Read from the mount table, which never asks the file system itself.
  const auto mounted = [&] {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      // The spaces make the path match as a whole field: "/tmp/a" does not match a line for
      // "/tmp/ab". The second text finds the type after the separator, "fuse" as well as
      // "fuse.name".
      if (line.find(" " + mountpoint.string() + " ") != std::string::npos &&
          line.find(" - fuse") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // The child mounts at its own pace. After a timeout pid_ stays set, so stop() still ends it.
  if (!testing_support::eventually(mounted, 20s)) {
    unusable_ = "the FUSE file system did not come up (is python3-fusepy installed?)";
  }
}

void HangingFuseFolder::stop() {
  // Also keeps kill() from ever getting -1 or 0, which would signal whole groups of processes.
  if (pid_ <= 0) return;
  // Clearing pid_ makes a second stop(), such as the destructor's, do nothing. The kill comes
  // first so that held requests fail; the lazy unmount then works even while files there are open.
  const pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::umount2(mountpoint_.c_str(), MNT_DETACH);
}

}  // namespace testing_support
