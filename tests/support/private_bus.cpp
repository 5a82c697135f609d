/*
 * Starts a dbus-daemon on a config written for it, reads the daemon's address from a pipe and puts
 * it into DBUS_SESSION_BUS_ADDRESS. The destructor puts the earlier value back, then ends and
 * reaps the daemon. ScopedEnv saves and restores a single variable in the same way. The
 * environment belongs to the whole process, so overlapping objects for one variable must go in
 * reverse order of their making.
 */
#include "support/private_bus.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

// Keeps "unset" apart from "set but empty", so that a later restore removes a variable that was
// not there before.
std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

// With unix:dir= the daemon picks the socket's name in the folder itself, so the full address is
// known only from what it prints.
std::string bus_config(const std::string& socket_dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         socket_dir +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

PrivateBus::PrivateBus() : saved_address_(env_value("DBUS_SESSION_BUS_ADDRESS")) {
  // Other users must reach the socket: the folder open to all, the socket made
  // without the usual umask.
  ::chmod(dir_.path().c_str(), 0755);
  const auto config = dir_ / "bus.conf";
  write_file(config, bus_config(dir_.path().string()));
  const std::string config_option = "--config-file=" + config.string();

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  daemon_ = ::fork();
  if (daemon_ < 0) throw std::runtime_error("fork failed");
  if (daemon_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::umask(0);
    ::execlp("dbus-daemon", "dbus-daemon", config_option.c_str(), "--nofork", "--print-address",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads up to the newline or end of file. The parent's write end had to be closed first: with it
  // open, a daemon that dies early would leave this read waiting forever.
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(out[0]);
  if (address_.empty()) {
    int status = 0;
    ::waitpid(daemon_, &status, 0);
    // The destructor does not run for a constructor that throws, which is why the child is reaped
    // just before.
    throw std::runtime_error("dbus-daemon printed no address");
  }
  set_env("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateBus::~PrivateBus() {
  set_env("DBUS_SESSION_BUS_ADDRESS", saved_address_);
  ::kill(daemon_, SIGTERM);
  // dir_ is destroyed after this body, so the daemon is gone before its socket folder is removed.
  int status = 0;
  ::waitpid(daemon_, &status, 0);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(env_value(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  set_env(name_, saved_);
}

}  // namespace testing_support
