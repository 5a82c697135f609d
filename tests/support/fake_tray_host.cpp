// A fake tray host: the watcher that items register with, and a panel's reads and clicks.
#include "support/fake_tray_host.h"

#include "support/eventually.h"

namespace testing_support {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The error's own text, the error freed. A call refused before it was sent (no connection
// any more) sets no error.
std::string take_error_text(GError* error) {
  if (error == nullptr) return "the call could not be sent";
  // Drops the "GDBus.Error:<name>: " prefix that GDBus puts before a remote error, so a test's
  // failure shows the item's own message.
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

// Each property is read-only, which matches the null setter in the vtable that start() passes
// along with this text.
constexpr const char* kInterfaceXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

}  // namespace

// The callbacks get the host's raw address, which stays the same when the unique_ptr is moved out
// to the caller. An item may register before service_ is assigned below: on_call and
// on_get_property use only mutex_ and items_.
common::Result<std::unique_ptr<FakeTrayHost>> FakeTrayHost::start(const std::string& address) {
  std::unique_ptr<FakeTrayHost> host(new FakeTrayHost());
  static const GDBusInterfaceVTable vtable = {
      &FakeTrayHost::on_call, &FakeTrayHost::on_get_property, nullptr, {}};
  auto service = BusService::start(address, kWatcher, "/StatusNotifierWatcher", kInterfaceXml,
                                   vtable, host.get());
  if (!service) return common::fail("The fake tray host could not start: " + service.error());
  // service_ is the last member declared, so it is destroyed first, while the mutex and the list
  // that the callbacks use still exist.
  host->service_ = std::move(*service);
  return host;
}

// Returns a copy made under the lock, since on_call appends from the serving thread while a test
// reads.
std::vector<std::string> FakeTrayHost::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

common::Result<std::string> FakeTrayHost::wait_for_item(std::chrono::milliseconds within) const {
  if (!testing_support::eventually([&] { return !items().empty(); }, within)) {
    return common::fail("no tray item registered with the host");
  }
  // The list only grows, so this second locked read still finds an entry, and the front is the
  // earliest registration.
  return items().front();
}

// Blocks the calling thread for at most 5000 ms. The call takes over the floating `parameters`; a
// successful answer belongs to the caller, who must unref it. `reply` is the type the answer must
// have: another type comes back as an error, so callers unpack without checking. Null accepts any
// answer.
common::Result<GVariant*> FakeTrayHost::call(const std::string& item, const std::string& path,
                                             const char* interface, const char* method,
                                             GVariant* parameters, const char* reply) const {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(service_->connection(), item.c_str(), path.c_str(),
                                                 interface, method, parameters,
                                                 reply != nullptr ? G_VARIANT_TYPE(reply) : nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (answer == nullptr) return common::fail(std::string(method) + ": " + take_error_text(error));
  return answer;
}

common::Result<GVariant*> FakeTrayHost::get_property(const std::string& item,
                                                     const std::string& name) const {
  // The call goes to the standard Properties interface; the item's own interface is only its first
  // argument.
  auto reply = call(item, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kItemInterface, name.c_str()), "(v)");
  if (!reply) return reply;
  GVariant* value = nullptr;
  // Unboxing "v" gives a reference of its own, so the value outlives the tuple released next, and
  // the caller must unref it.
  g_variant_get(*reply, "(v)", &value);
  g_variant_unref(*reply);
  return value;
}

common::Result<std::string> FakeTrayHost::property_text(const std::string& item,
                                                        const std::string& name) const {
  auto value = get_property(item, name);
  if (!value) return common::fail(value.error());
  // FALSE leaves out type annotations: an unsigned 5 prints as "5", not "uint32 5".
  gchar* printed = g_variant_print(*value, FALSE);
  std::string text = printed;
  g_free(printed);
  g_variant_unref(*value);
  return text;
}

common::Result<std::string> FakeTrayHost::tooltip(const std::string& item) const {
  auto value = get_property(item, "ToolTip");
  if (!value) return common::fail(value.error());
  const char* title = nullptr;
  // The tuple holds icon name, images, title and text; a null pointer skips a field. "&s" borrows
  // from the value, so the title is copied before the unref.
  g_variant_get(*value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string text = title;
  g_variant_unref(*value);
  return text;
}

common::Result<std::vector<FakeTrayHost::Pixmap>> FakeTrayHost::icon(
    const std::string& item) const {
  auto value = get_property(item, "IconPixmap");
  if (!value) return common::fail(value.error());
  std::vector<Pixmap> pixmaps;
  GVariantIter images;
  g_variant_iter_init(&images, *value);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // Unlike g_variant_iter_loop, this call frees nothing between rounds, so the reference that
  // "@ay" hands out has to be dropped in each round.
  while (g_variant_iter_next(&images, "(ii@ay)", &width, &height, &bytes)) {
    // The elements are single bytes, so the size is the byte count: a 22 by 22 image at four bytes
    // a pixel gives 1936.
    pixmaps.push_back({width, height, g_variant_get_size(bytes)});
    g_variant_unref(bytes);
  }
  g_variant_unref(*value);
  return pixmaps;
}

common::Result<std::string> FakeTrayHost::menu_path(const std::string& item) const {
  auto value = get_property(item, "Menu");
  if (!value) return common::fail(value.error());
  // Also reads an object path, the type a menu's address has; copied before the value goes.
  std::string path = g_variant_get_string(*value, nullptr);
  g_variant_unref(*value);
  return path;
}

// Asks for the menu's address first, then for the layout there, so a failure of either call is
// returned. Nothing is cached: a later call sees the menu as it is then.
common::Result<std::vector<FakeTrayHost::MenuEntry>> FakeTrayHost::menu(
    const std::string& item) const {
  auto path = menu_path(item);
  if (!path) return common::fail(path.error());
  const char* no_properties[] = {nullptr};
  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties.
  auto layout = call(item, *path, kMenuInterface, "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
  if (!layout) return common::fail(layout.error());
  std::vector<MenuEntry> entries;
  // The answer is (revision, root) and the root is (id, properties, children), hence child 1 and
  // then child 2.
  GVariant* root = g_variant_get_child_value(*layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children travel as "av", so each one has to be taken out of its variant before its tuple can
    // be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* properties = nullptr;
    // The null skips the entry's own children, which keeps the result to the top level.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
    const char* text = nullptr;
    // A lookup fails if the key is absent or not a string, and the field then stays empty: a
    // separator without a label has label "" and type "separator". The text points into
    // `properties`, so it is copied before the unref below.
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*layout);
  return entries;
}

// Reads the menu anew for the click, so the id sent is a current one. If several entries share the
// label, the first is clicked.
common::Status FakeTrayHost::click_menu(const std::string& item, const std::string& label) const {
  auto entries = menu(item);
  if (!entries) return common::fail(entries.error());
  auto path = menu_path(item);
  if (!path) return common::fail(path.error());
  for (const auto& entry : *entries) {
    if (entry.label != label) continue;
    // The event carries the entry's id, its kind, a placeholder value and a timestamp of 0.
    auto done =
        call(item, *path, kMenuInterface, "Event",
             g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0U), nullptr);
    if (!done) return common::fail(done.error());
    g_variant_unref(*done);
    return {};
  }
  return common::fail("the menu has no entry \"" + label + "\"");
}

// Returns only when the item has answered the method, or with the error once the call fails or
// times out.
common::Status FakeTrayHost::click_at(const std::string& item, const char* method, int x,
                                      int y) const {
  auto done = call(item, kItemPath, kItemInterface, method, g_variant_new("(ii)", x, y), nullptr);
  if (!done) return common::fail(done.error());
  g_variant_unref(*done);
  return {};
}

common::Status FakeTrayHost::activate(const std::string& item, int x, int y) const {
  return click_at(item, "Activate", x, y);
}

common::Status FakeTrayHost::context_menu(const std::string& item) const {
  // The same point that activate() uses by default.
  return click_at(item, "ContextMenu", 100, 100);
}

// Both registration methods arrive here. A host's registration changes nothing and is just
// answered; an item's is stored, announced and then answered, so the item is in items() by the
// time its call returns. An item that registers twice is listed twice.
void FakeTrayHost::on_call(GDBusConnection* connection, const gchar* sender, const gchar* /*path*/,
                           const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self_pointer) {
  auto* self = static_cast<FakeTrayHost*>(self_pointer);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may name itself by bus name or by object path; a path means the sender.
    const std::string name = service[0] == '/' ? sender : service;
    {
      // Held for the append only, so a test reading items() does not wait for the signal to be
      // sent.
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(name);
    }
    // The null destination broadcasts the signal to whoever listens on the bus.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", kWatcher,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
  }
  // Null stands for an empty answer. This also consumes the invocation, which must be answered
  // exactly once.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Whatever is not one of the two fixed properties is answered with the list of items, the only
// other property in the interface text.
GVariant* FakeTrayHost::on_get_property(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                        const gchar* /*path*/, const gchar* /*interface*/,
                                        const gchar* property, GError** /*error*/,
                                        gpointer self_pointer) {
  auto* self = static_cast<FakeTrayHost*>(self_pointer);
  const std::string_view name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder items;
  // Naming the type up front lets an empty list still come out as a valid "as".
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : self->items()) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

}  // namespace testing_support
