// A fake server's object on a bus, with its own thread and main context.
#include "support/bus_service.h"

namespace testing_support {
namespace {

// Takes ownership of the error: the message is copied before the error is freed, and `otherwise`
// stands in when there is none.
std::string error_text(GError* error, const char* otherwise) {
  if (error == nullptr) return otherwise;
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace

// Opens a private connection, not the process's shared one, and the caller owns the reference.
common::Result<GDBusConnection*> connect_to_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return common::fail(error_text(error, "no connection"));
  return connection;
}

common::Result<std::unique_ptr<BusService>> BusService::start(
    const std::string& address, const std::string& name, const std::string& path,
    const char* interface_xml, const GDBusInterfaceVTable& vtable, gpointer user_data) {
  // Held from the start so that each early return below runs the destructor, which copes with a
  // half-built service: null pointers and a thread that never started.
  std::unique_ptr<BusService> service(new BusService());
  service->context_ = g_main_context_new();
  service->loop_ = g_main_loop_new(service->context_, FALSE);

  // Calls are dispatched in the context that was the thread's default when the
  // connection and the object were made: the service's own.
  g_main_context_push_thread_default(service->context_);
  auto connection = connect_to_bus(address);
  GError* error = nullptr;
  guint registered = 0;
  if (connection) {
    service->connection_ = *connection;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    // No free function is given for user_data, so it stays the caller's and must outlive the
    // service.
    registered =
        g_dbus_connection_register_object(service->connection_, path.c_str(), node->interfaces[0],
                                          &vtable, user_data, nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  // Popped before the failures are looked at, so that an early return leaves the caller's thread
  // with its former default context.
  g_main_context_pop_thread_default(service->context_);
  if (!connection) return common::fail(name + " could not connect: " + connection.error());
  if (registered == 0) return common::fail(name + " could not serve: " + error_text(error, ""));

  // The name is asked for only once the object is registered, so a peer that sees the name finds
  // the object behind it.
  GVariant* owned = g_dbus_connection_call_sync(
      service->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4U), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) return common::fail(name + " could not be owned: " + error_text(error, ""));
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  if (reply != 1) return common::fail(name + " has another owner");

  // Calls that arrived since the registration wait in the context until the loop runs here. The
  // raw pointer stays valid because returning the unique_ptr does not move the object, and the
  // destructor joins the thread first.
  service->thread_ = std::thread([raw = service.get()] {
    g_main_context_push_thread_default(raw->context_);
    g_main_loop_run(raw->loop_);
    g_main_context_pop_thread_default(raw->context_);
  });
  return service;
}

BusService::~BusService() {
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit that came before the loop started running
    // would be undone by its start.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // The context takes its own reference, so the local one can be dropped at once.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

}  // namespace testing_support
