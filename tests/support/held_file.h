// A file held by another process, as a program that writes it or reads it under a lock
// holds it: the child opens it, writes a first part, and keeps it until the test lets
// it go on; then it writes the rest and ends. Only the test's own process is never
// counted as another program, so the holder has to be a process of its own.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

enum class HeldLock { kNone, kFlock, kPosix, kOpenFileDescription };

struct Holding {
  int flags = O_WRONLY | O_CREAT;
  HeldLock lock = HeldLock::kNone;
  std::string first;  // written once the file is open
  std::string rest;   // written when the test releases it, before the file is closed
};
// A holder that only opens (and locks) the file.
inline Holding opened(int flags, HeldLock lock = HeldLock::kNone) {
  return {flags, lock, {}, {}};
}
// A writer that creates the file, writes its first part and pauses before the rest.
inline Holding pausing_writer(std::string first, std::string rest = {}) {
  return {O_WRONLY | O_CREAT, HeldLock::kNone, std::move(first), std::move(rest)};
}

class HeldFile {
 public:
  // Returns once the child holds the file as asked, its first part written.
  HeldFile(const std::filesystem::path& path, Holding how) {
    int ready[2];
    int go_on[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go_on, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      // Only system calls from here: the parent has other threads.
      const int fd = ::open(path.c_str(), how.flags | O_CLOEXEC, 0644);
      if (fd < 0 || !lock(fd, how.lock) || !write_all(fd, how.first)) ::_exit(1);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
      // A byte, not the end of the pipe: a holder forked later keeps a copy of its end.
      if (::read(go_on[0], &byte, 1) != 1) ::_exit(3);
      if (!write_all(fd, how.rest)) ::_exit(4);
      ::_exit(::close(fd) == 0 ? 0 : 5);
    }
    ::close(ready[1]);
    ::close(go_on[0]);
    go_on_ = go_on[1];
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(held) << "the holder of " << path << " did not start";
  }
  ~HeldFile() { (void)release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Lets the child write the rest and end; true when it did so without a failure.
  bool release() {
    if (child_ <= 0) return false;
    const char byte = 1;
    const bool told = ::write(go_on_, &byte, 1) == 1;
    ::close(go_on_);
    int status = 0;
    const bool ended = ::waitpid(child_, &status, 0) == child_;
    child_ = -1;
    return told && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t pid() const { return child_; }

 private:
  static bool lock(int fd, HeldLock kind) {
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    switch (kind) {
      case HeldLock::kNone:
        return true;
      case HeldLock::kFlock:
        return ::flock(fd, LOCK_SH) == 0;
      case HeldLock::kPosix:
        return ::fcntl(fd, F_SETLK, &range) == 0;
      case HeldLock::kOpenFileDescription:
        return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    }
    return false;
  }
  static bool write_all(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
    return true;
  }

  pid_t child_ = -1;
  int go_on_ = -1;
};

}  // namespace testing_support
