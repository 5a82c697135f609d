// A TCP socket of the test's own on 127.0.0.1, on a port the kernel chose: for the small
// servers the tests write, and for a port to hand to a program that listens itself.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "common/common.h"

namespace testing_support {

struct LoopbackSocket {
  int fd;
  int port;
};

// Bound and listening with room for `backlog` waiting connections; the caller closes it.
inline common::Result<LoopbackSocket> listen_on_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(common::last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::string why = common::last_os_error();
    ::close(fd);
    return common::fail(std::move(why));
  }
  return LoopbackSocket{fd, ntohs(address.sin_port)};
}

}  // namespace testing_support
