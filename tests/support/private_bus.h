// A session bus of the test's own: a dbus-daemon on a socket in a temporary folder,
// made the session bus of this process (and of every child it starts) for the life of
// the object. Unlike dbus-run-session's bus it admits every user, so a test can call
// from a child process that gave up root and see what the server says to a stranger.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace testing_support {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t daemon_ = -1;
  std::string address_;
  std::optional<std::string> saved_address_;
};

// Sets an environment variable (or removes it, for nothing) until the object goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testing_support
