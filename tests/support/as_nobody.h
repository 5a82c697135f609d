// Runs a piece of a test as an ordinary user: root may write any file, so a file the
// user cannot write only behaves as one in a child process that has given up root. A
// test run by an ordinary user is one already: the child then keeps its user.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

inline constexpr int kNobody = 65534;
// The exit status a child gives when it cannot give up root.
inline constexpr int kCannotDropRoot = 99;

// Hands a folder of the test to the user the body runs as (user 65534 when the test
// runs as root); true when it is that user's.
inline bool give_to_ordinary_user(const char* path) {
  return ::geteuid() != 0 || ::chown(path, kNobody, kNobody) == 0;
}

// The exit status of `body` run in a forked child as an ordinary user (user and group
// 65534 when the test runs as root), or -1 when the child could not be started or did
// not exit. The child must not use the parent's store connection: it opens its own in a
// folder it owns.
inline int exit_status_as_nobody(const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(kCannotDropRoot);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace testing_support
