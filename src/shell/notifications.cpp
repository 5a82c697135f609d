// Desktop notifications over the freedesktop notification interface.
#include "shell/notifications.h"

#include <gio/gio.h>

#include <algorithm>

#include "shell/desktop.h"

namespace shell {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

GDBusConnection* session_bus() {
  // The process's shared connection; GIO keeps it for the life of the process.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer app) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) return;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const char* capability = nullptr;
  bool markup = false;
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") markup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  static_cast<DesktopApp*>(app)->set_notifications_use_markup(markup);
}

}  // namespace

void learn_notification_capabilities(DesktopApp& app) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  g_dbus_connection_call(bus, kService, kPath, kService, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         &on_capabilities, &app);
}

void send_notification(const lib::Notification& notification) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("tarnu"));
  const std::string title = common::lossy_utf8(notification.title);
  const std::string body = common::lossy_utf8(notification.body);
  g_dbus_connection_call(bus, kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", "Tarnu", 0U, "", title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
}

}  // namespace shell
