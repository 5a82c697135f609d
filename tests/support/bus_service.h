// The scaffold of a fake server on a test's bus: a connection of its own to the bus at an
// address, objects exported on it, a name owned, and a main loop on a thread of its own
// that serves the calls. The fake servers of the tests (portal, tray host, notification
// server) are built on it.
//
// export_object and own_name are called before start; after it, the connection may be
// used from any thread for calls and signals (GDBus connections are thread-safe), and
// the objects' handlers run on the service's thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <thread>

#include "common/common.h"

namespace testing_support {

class BusService {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<BusService>> connect(
      const std::string& address);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Serves the first interface of `interface_xml` at `path`, its calls dispatched on the
  // service's thread to `vtable` with `user_data`.
  [[nodiscard]] common::Status export_object(const std::string& path,
                                             const std::string& interface_xml,
                                             const GDBusInterfaceVTable& vtable,
                                             gpointer user_data);
  // Becomes the primary owner of `name`, or fails.
  [[nodiscard]] common::Status own_name(const std::string& name);
  // Starts serving on the service's thread.
  void start();

  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

 private:
  BusService() = default;

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

// The error's text, the error freed; "unknown error" for none.
[[nodiscard]] std::string take_error_text(GError* error);

}  // namespace testing_support
