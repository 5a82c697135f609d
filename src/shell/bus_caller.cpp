// Asking the bus which user a caller runs as.
#include "shell/bus_caller.h"

#include <memory>
#include <string>

namespace shell {
namespace {

using Answer = std::function<void(common::Result<uid_t>)>;

void on_caller_user(GObject* connection, GAsyncResult* result, gpointer data) {
  // Owns the heap copy made in ask_caller_user, so both the failure return and the normal end free
  // it, after the answer is handed over.
  const std::unique_ptr<Answer> then(static_cast<Answer*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  if (reply == nullptr) {
    // Drops the D-Bus error name that GIO puts before a remote message, leaving the bus's own
    // words.
    g_dbus_error_strip_remote_error(error);
    std::string why = error->message;
    g_error_free(error);
    (*then)(common::fail("The caller's user cannot be told: " + why));
    return;
  }
  // The call demanded "(u)", so a reply of another type has already ended as an error above.
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  g_variant_unref(reply);
  (*then)(static_cast<uid_t>(uid));
}

}  // namespace

void ask_caller_user(GDBusConnection* connection, const char* sender, Answer then) {
  // The timeout of -1 is GIO's default, so an unanswered call ends as a failure.
  g_dbus_connection_call(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_caller_user, new Answer(std::move(then)));
}

}  // namespace shell
