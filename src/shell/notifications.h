// Desktop notifications through the session bus's notification service, and the click
// on one that opens its folder.
//
// A notification whose extra data names a "destFolder" carries the "default" action;
// the id the server answers is kept with that folder until the server reports the
// notification closed or clicked. A click ("ActionInvoked" with "default") opens the
// folder at once with the desktop opener: on this desktop a click focuses no window of
// the program, so nothing could wait for the page to fetch it. Only signals whose sender
// owns the service's well-known name count (GDBus compares the sender with the name's
// owner), and the ids are forgotten when that owner leaves the bus, since a server
// started again counts its ids afresh.
//
// Main thread only: the requests are asynchronous calls on the shared session-bus
// connection, and their answers and the server's signals arrive in the main loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "lib/app_handle.h"

namespace shell {

class DesktopApp;

class Notifications {
 public:
  // Subscribes to the server's signals and asks it once whether it reads markup in
  // bodies, telling `app` when it answers (no server, or no answer: plain text). Every
  // notification names `desktop_entry`, the program's desktop entry without ".desktop",
  // so that the desktop can group and theme them by the program. Made once, on the main
  // thread, and kept until the process ends: the bus holds pointers to it. Without a
  // session bus it shows nothing.
  Notifications(DesktopApp& app, std::string desktop_entry);
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows one notification; a failure (no server, no bus) is ignored.
  void send(const lib::Notification& notification);

 private:
  struct Sent;
  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer self);
  static void on_sent(GObject* source, GAsyncResult* result, gpointer sent);
  static void on_signal(GDBusConnection* bus, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* signal, GVariant* parameters,
                        gpointer self);
  static void on_server_gone(GDBusConnection* bus, const gchar* name, gpointer self);
  void remember(uint32_t id, std::string folder);
  // The folder of a notification still on screen, forgetting it; empty when unknown.
  [[nodiscard]] std::string forget(uint32_t id);

  DesktopApp& app_;
  const std::string desktop_entry_;
  GDBusConnection* bus_ = nullptr;
  // By the order the server answered; the oldest go first once it is full.
  std::deque<std::pair<uint32_t, std::string>> folders_;
};

}  // namespace shell
