// A fake of the desktop's notification server on a private bus.
#include "support/fake_notification_server.h"

namespace testing_support {
namespace {

// Plays the notification server on a test's bus, in both directions. Incoming calls reach on_call
// on the serving thread, which answers them and records each Notify in shown_; mutex_ guards that
// list and the id counter. Outgoing signals start in the test's thread: emit broadcasts them over
// the server's own connection, while invoke_action_as_stranger opens a second connection, so that
// the signal comes from a peer that does not own the name.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// GDBus checks incoming arguments against these signatures before on_call runs, so the format
// string that unpacks Notify there must stay in step with them.
constexpr const char* kInterfaceXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "</interface></node>";

// Takes over `error`, which must not be null: the message is copied before the error is freed.
std::string error_text(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

common::Result<std::unique_ptr<FakeNotificationServer>> FakeNotificationServer::start(
    const std::string& address, std::vector<std::string> capabilities) {
  std::unique_ptr<FakeNotificationServer> server(new FakeNotificationServer());
  server->address_ = address;
  // Set before the service starts, because on_call reads the list from the serving thread without
  // the lock.
  server->capabilities_ = std::move(capabilities);
  static const GDBusInterfaceVTable vtable = {
      &FakeNotificationServer::on_call, nullptr, nullptr, {}};
  auto service = BusService::start(address, kName, kPath, kInterfaceXml, vtable, server.get());
  if (!service) return common::fail("The fake notification server: " + service.error());
  server->service_ = std::move(*service);
  return server;
}

// Returns a copy, so the test can look through it while further notifications are recorded.
std::vector<FakeNotificationServer::Shown> FakeNotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

common::Status FakeNotificationServer::emit(const char* signal, GVariant* parameters) {
  GError* error = nullptr;
  GDBusConnection* connection = service_->connection();
  // No destination is given, so every subscriber gets the signal. The flush waits until it has
  // been written out; success does not mean that a receiver has handled it. The second call runs
  // only if the first succeeded, so `error` is set at most once.
  if (!g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, signal, parameters,
                                     &error) ||
      !g_dbus_connection_flush_sync(connection, nullptr, &error)) {
    return common::fail(error_text(error));
  }
  return {};
}

// The id is not compared with shown_, so a test can also send a signal for a notification that was
// never shown.
common::Status FakeNotificationServer::invoke_action(uint32_t id, const std::string& action) {
  return emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
}

common::Status FakeNotificationServer::close(uint32_t id, uint32_t reason) {
  return emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

common::Status FakeNotificationServer::invoke_action_as_stranger(const std::string& destination,
                                                                 uint32_t id,
                                                                 const std::string& action) {
  auto stranger = connect_to_bus(address_);
  if (!stranger) return common::fail(stranger.error());
  GError* error = nullptr;
  // Path, interface and signal name equal those of the genuine signal; only the sender's unique
  // name tells them apart.
  bool sent =
      g_dbus_connection_emit_signal(*stranger, destination.c_str(), kPath, kName, "ActionInvoked",
                                    g_variant_new("(us)", id, action.c_str()), &error);
  // Stays null when either the signal or the ping fails, and `error` is set in both cases, so one
  // check after the cleanup covers both.
  GVariant* pong = nullptr;
  if (sent) {
    // Messages from one peer arrive in the order they were sent: once the ping is
    // answered, the signal is in.
    pong = g_dbus_connection_call_sync(*stranger, destination.c_str(), "/",
                                       "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  }
  // Closed and released before the result is examined, so the failure path does not leak the
  // connection.
  g_dbus_connection_close_sync(*stranger, nullptr, nullptr);
  g_object_unref(*stranger);
  if (pong == nullptr) return common::fail(error_text(error));
  g_variant_unref(pong);
  return {};
}

// Answers the three simple methods by name and treats whatever is left as Notify. That holds
// because the interface declares four methods and GDBus refuses undeclared ones itself; a method
// added to the XML needs its own branch here.
void FakeNotificationServer::on_call(GDBusConnection* /*connection*/, const gchar* sender,
                                     const gchar* /*path*/, const gchar* /*interface*/,
                                     const gchar* method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation, gpointer self_pointer) {
  auto* self = static_cast<FakeNotificationServer*>(self_pointer);
  const std::string_view name(method);
  if (name == "GetCapabilities") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& capability : self->capabilities_) {
      g_variant_builder_add(&list, "s", capability.c_str());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    return;
  }
  if (name == "CloseNotification") {
    // An empty reply only: nothing is recorded and no NotificationClosed follows. A test that
    // wants the signal calls close().
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  Shown shown;
  shown.sender = sender;
  const char* app_name = nullptr;
  guint32 replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  GVariantIter* actions = nullptr;
  GVariant* hints = nullptr;
  gint32 timeout = 0;
  // The strings are borrowed from `parameters`, but `actions` and `hints` are owned here and
  // released below. `replaces` is read only to keep the positions right: a replacing Notify still
  // gets a new id and its own entry.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body,
                &actions, &hints, &timeout);
  shown.app_name = app_name;
  shown.summary = summary;
  shown.body = body;
  const char* action = nullptr;
  while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
  g_variant_iter_free(actions);
  const char* desktop_entry = nullptr;
  // False when the hint is missing or not a string, which leaves the field empty. The text belongs
  // to `hints`, so it is copied before the release.
  if (g_variant_lookup(hints, "desktop-entry", "&s", &desktop_entry)) {
    shown.desktop_entry = desktop_entry;
  }
  g_variant_unref(hints);
  // Held to the end of the call, across id, reply and record: shown() waits meanwhile and cannot
  // miss a notification whose id the caller already has. The first gets 41, the next 42.
  std::lock_guard lock(self->mutex_);
  shown.id = self->next_id_++;
  // Answered before the test can see it, as a real server answers before anyone can click
  // the notification: a signal the test sends about it then goes after the answer.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
  self->shown_.push_back(shown);
}

}  // namespace testing_support
