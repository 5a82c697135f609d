// One object of a test's fake server, served under a well-known name on a bus from a
// thread of its own: the calls of the object's interface reach the vtable there.
//
// The connection may be used from any thread (signals, calls); dropping the service
// stops its thread first, so no call reaches the vtable after that, then leaves the bus.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <thread>

#include "common/common.h"

namespace testing_support {

class BusService {
 public:
  // Connects to the bus at `address`, serves the first interface of `interface_xml` at
  // `path` with `vtable` and `user_data`, and owns `name` (not queued behind another
  // owner).
  [[nodiscard]] static common::Result<std::unique_ptr<BusService>> start(
      const std::string& address, const std::string& name, const std::string& path,
      const char* interface_xml, const GDBusInterfaceVTable& vtable, gpointer user_data);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

 private:
  BusService() = default;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// A connection of its own to the bus at `address`, for a peer that is not the server.
[[nodiscard]] common::Result<GDBusConnection*> connect_to_bus(const std::string& address);

}  // namespace testing_support
