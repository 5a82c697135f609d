// A stand-in for the desktop portal's file chooser on a test's own session bus, so that
// a program's file dialogs (GTK asks the portal when GTK_USE_PORTAL=1) can be answered by
// the test: it records what each dialog asked for and answers with the files the test
// chose, or as cancelled.
//
// It serves on a thread of its own; the methods may be called from the test's thread.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/bus_service.h"

namespace testing_support {

class FakeFilePortal {
 public:
  // One dialog the program opened: "OpenFile" or "SaveFile", its title and options.
  struct Request {
    std::string method;
    std::string title;
    common::Json options;  // the options as JSON: booleans, texts, filters as lists
  };

  // Owns org.freedesktop.portal.Desktop on the bus at `address`.
  [[nodiscard]] static common::Result<std::unique_ptr<FakeFilePortal>> start(
      const std::string& address);

  // What the next dialogs answer: these paths, or cancelled when empty.
  void answer_with(std::vector<std::string> paths);
  // The dialogs opened so far.
  [[nodiscard]] std::vector<Request> requests() const;

 private:
  FakeFilePortal() = default;
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                   const gchar* path, const gchar* interface, const gchar* property,
                                   GError** error, gpointer self);

  mutable std::mutex mutex_;
  std::vector<std::string> answer_;
  std::vector<Request> requests_;
  // Last, so that it stops serving before what its calls use goes.
  std::unique_ptr<BusService> service_;
};

}  // namespace testing_support
