// Desktop notifications over the freedesktop notification interface.
#include "shell/notifications.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "lib/desktop_opener.h"
#include "shell/desktop.h"

namespace shell {
namespace {

// Sends notifications as asynchronous Notify calls and keeps the id from a reply together with a
// folder, so that a later click signal can open it. The constructor sets up the signal
// subscription, the name watch and the capability query. After that send() hands a Sent record to
// on_sent, which stores id and folder in folders_ through remember(). on_signal takes them out
// through forget(), and on_server_gone clears the list.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kOpenFolderLabel = "Open folder";
// Servers that never report a notification closed would let the ids pile up; a click
// on one this old opens nothing.
constexpr size_t kFoldersKept = 64;

// The static is initialized by the first call only, so a failed connection stays null and is not
// tried again; callers have to check for null.
GDBusConnection* session_bus() {
  // The process's shared connection; GIO keeps it for the life of the process.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The folder a click on the notification opens, or empty.
std::string folder_of(const lib::Notification& notification) {
  const auto found = notification.extra.find("destFolder");
  if (found == notification.extra.end() || !found->is_string()) return "";
  return common::lossy_utf8(found->get<std::string>());
}

}  // namespace

// What the answer to one Notify needs: where to keep the id, and the folder.
struct Notifications::Sent {
  Notifications* self;
  std::string folder;
};

Notifications::Notifications(DesktopApp& app, std::string desktop_entry)
    : app_(app), desktop_entry_(std::move(desktop_entry)), bus_(session_bus()) {
  if (bus_ == nullptr) return;
  // With the well-known name as sender, GDBus passes on only what the name's current
  // owner sent, and a peer posing as the server is not heard.
  g_dbus_connection_signal_subscribe(bus_, kService, kService, nullptr, kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, &Notifications::on_signal, this,
                                     nullptr);
  g_bus_watch_name_on_connection(bus_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                 &Notifications::on_server_gone, this, nullptr);
  // The reply type makes GDBus turn an answer of any other shape into an error, so on_capabilities
  // can unpack what it gets without a check. A timeout of -1 is GDBus's default.
  g_dbus_connection_call(bus_, kService, kPath, kService, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         &Notifications::on_capabilities, this);
}

void Notifications::on_capabilities(GObject* source, GAsyncResult* result, gpointer self) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) return;
  GVariantIter* capabilities = nullptr;
  g_variant_get(reply, "(as)", &capabilities);
  const char* capability = nullptr;
  bool markup = false;
  // "&s" lends a pointer into the reply instead of copying the string, so the reply may be
  // released only after the loop.
  while (g_variant_iter_next(capabilities, "&s", &capability)) {
    if (std::string_view(capability) == "body-markup") markup = true;
  }
  g_variant_iter_free(capabilities);
  g_variant_unref(reply);
  static_cast<Notifications*>(self)->app_.set_notifications_use_markup(markup);
}

void Notifications::send(const lib::Notification& notification) {
  if (bus_ == nullptr) return;
  std::string folder = folder_of(notification);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  if (!folder.empty()) {
    // The list is flat, each action's key followed by its label: a folder gives ["default", "Open
    // folder"], and no folder leaves the list empty.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", kOpenFolderLabel);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktop_entry_.c_str()));
  const std::string title = common::lossy_utf8(notification.title);
  const std::string body = common::lossy_utf8(notification.body);
  // Only a notification with a folder needs its id back.
  Sent* sent = folder.empty() ? nullptr : new Sent{this, std::move(folder)};
  // The 0 asks for a new notification instead of replacing one, and the last -1 leaves the time on
  // screen to the server. g_variant_new consumes both builders. With a null callback GDBus marks
  // the message as expecting no reply.
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", "Tarnu", 0U, "", title.c_str(),
                                       body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         sent != nullptr ? &Notifications::on_sent : nullptr, sent);
}

void Notifications::on_sent(GObject* source, GAsyncResult* result, gpointer sent_pointer) {
  // Takes the record back from the C callback first, so that it is freed on the early return too.
  std::unique_ptr<Sent> sent(static_cast<Sent*>(sent_pointer));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) return;
  uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  sent->self->remember(id, std::move(sent->folder));
}

void Notifications::on_signal(GDBusConnection* /*bus*/, const gchar* /*sender*/,
                              const gchar* /*path*/, const gchar* /*interface*/,
                              const gchar* signal, GVariant* parameters, gpointer self_pointer) {
  auto* self = static_cast<Notifications*>(self_pointer);
  const std::string_view name(signal);
  // The types are checked before unpacking, because g_variant_get requires a format that fits the
  // value.
  if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    uint32_t id = 0;
    uint32_t reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    (void)self->forget(id);
    return;
  }
  if (name != "ActionInvoked" || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    return;
  }
  uint32_t id = 0;
  const char* action = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &action);
  if (std::string_view(action) != "default") return;
  // Taking the entry out means that a second click signal for the same id opens nothing. An id
  // that was never kept, such as another program's, gives an empty folder and ends here too.
  const std::string folder = self->forget(id);
  if (folder.empty()) return;
  if (auto opened = lib::start_desktop_opener(folder); !opened) {
    std::fprintf(stderr, "[notifications] cannot open %s: %s\n", folder.c_str(),
                 opened.error().c_str());
  }
}

void Notifications::on_server_gone(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer self) {
  static_cast<Notifications*>(self)->folders_.clear();
}

// Forgetting the id first keeps ids unique and frees a place before the size check. With 64
// entries a new id drops the oldest, while an id already among them leaves 63 and drops no other.
void Notifications::remember(uint32_t id, std::string folder) {
  (void)forget(id);
  if (folders_.size() == kFoldersKept) folders_.pop_front();
  folders_.emplace_back(id, std::move(folder));
}

std::string Notifications::forget(uint32_t id) {
  const auto found = std::ranges::find(folders_, id, &std::pair<uint32_t, std::string>::first);
  if (found == folders_.end()) return "";
  std::string folder = std::move(found->second);
  folders_.erase(found);
  return folder;
}

}  // namespace shell
