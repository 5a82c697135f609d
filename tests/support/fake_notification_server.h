// A stand-in for the desktop's notification server on a test's own session bus: it
// announces the capabilities the test chose, records every notification it is asked to
// show (answering ids from 41 on), and sends the signals of a user who clicks or closes
// one, or of a stranger on the bus posing as the server.
//
// It serves on a thread of its own; the methods may be called from the test's thread.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/bus_service.h"

namespace testing_support {

class FakeNotificationServer {
 public:
  // One Notify call.
  struct Shown {
    std::string sender;  // the caller's unique name on the bus
    uint32_t id = 0;     // the id the server answered
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label...
    std::string desktop_entry;         // the hint "desktop-entry", empty without one
  };

  // Owns org.freedesktop.Notifications on the bus at `address`.
  [[nodiscard]] static common::Result<std::unique_ptr<FakeNotificationServer>> start(
      const std::string& address, std::vector<std::string> capabilities);
  // Dropping the server leaves the bus, so the name has no owner any more.

  [[nodiscard]] std::vector<Shown> shown() const;

  // The user clicked the notification's action, or it was closed for `reason`.
  [[nodiscard]] common::Status invoke_action(uint32_t id, const std::string& action);
  [[nodiscard]] common::Status close(uint32_t id, uint32_t reason);
  // The same ActionInvoked, sent to `destination` by another peer of the bus, which
  // then waits for `destination` to answer a ping: whatever it would do with the signal
  // is then queued before anything sent later.
  [[nodiscard]] common::Status invoke_action_as_stranger(const std::string& destination,
                                                         uint32_t id, const std::string& action);

 private:
  FakeNotificationServer() = default;
  [[nodiscard]] common::Status emit(const char* signal, GVariant* parameters);
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);

  std::string address_;
  std::vector<std::string> capabilities_;
  mutable std::mutex mutex_;
  uint32_t next_id_ = 41;
  std::vector<Shown> shown_;
  // Last, so that it stops serving before what its calls use goes.
  std::unique_ptr<BusService> service_;
};

}  // namespace testing_support
