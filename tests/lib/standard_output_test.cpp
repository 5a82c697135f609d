/*
 * Checks that after reserve_standard_output ordinary printing goes to standard error, and only the
 * returned stream still writes to the original standard output. The redirection affects a whole
 * process, so it happens in a forked child whose two outputs the parent reads through pipes.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "lib/standard_output.h"

namespace lib {
namespace {

// Reads until end of file or an error.
std::string read_all(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t got = 0; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// A child whose standard output and error are two pipes writes both ways after
// reserving standard output.
TEST(StandardOutput, OnceReservedOnlyTheReservedStreamReachesIt) {
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    auto reserved = reserve_standard_output();
    if (!reserved) ::_exit(2);
    std::printf("[scheduler] running scheduled organization\n");
    // _exit does not flush stdio buffers, so each stream is flushed by hand.
    std::fflush(stdout);
    std::fputs("{\"ok\":null}\n", *reserved);
    std::fflush(*reserved);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Ends only when no write end is left open, which is why the parent closed its own copies first.
  // The child's few bytes fit into the pipes, so reading one after the other cannot block it.
  const std::string output = read_all(out[0]);
  const std::string errors = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(output, "{\"ok\":null}\n");
  EXPECT_EQ(errors, "[scheduler] running scheduled organization\n");
}

}  // namespace
}  // namespace lib
