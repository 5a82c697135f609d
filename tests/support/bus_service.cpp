// A fake server's own connection, objects, name and main loop.
#include "support/bus_service.h"

namespace testing_support {

std::string take_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

common::Result<std::unique_ptr<BusService>> BusService::connect(const std::string& address) {
  std::unique_ptr<BusService> service(new BusService());
  service->context_ = g_main_context_new();
  service->loop_ = g_main_loop_new(service->context_, FALSE);
  // Calls are dispatched in the context that was the thread's default when the
  // connection and its objects were made: the service's own.
  g_main_context_push_thread_default(service->context_);
  GError* error = nullptr;
  service->connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(service->context_);
  if (service->connection_ == nullptr) {
    return common::fail("cannot connect to the bus: " + take_error_text(error));
  }
  return service;
}

common::Status BusService::export_object(const std::string& path, const std::string& interface_xml,
                                         const GDBusInterfaceVTable& vtable, gpointer user_data) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml.c_str(), &error);
  if (node == nullptr) return common::fail("bad interface: " + take_error_text(error));
  g_main_context_push_thread_default(context_);
  const guint registered = g_dbus_connection_register_object(
      connection_, path.c_str(), node->interfaces[0], &vtable, user_data, nullptr, &error);
  g_main_context_pop_thread_default(context_);
  g_dbus_node_info_unref(node);
  if (registered == 0) return common::fail("cannot export " + path + ": " + take_error_text(error));
  return {};
}

common::Status BusService::own_name(const std::string& name) {
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return common::fail("cannot own " + name + ": " + take_error_text(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != kPrimaryOwner) return common::fail(name + " has another owner");
  return {};
}

void BusService::start() {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

BusService::~BusService() {
  if (thread_.joinable()) {
    // Queued on the loop's own context, so a loop that has not begun to run yet still
    // sees it.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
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
