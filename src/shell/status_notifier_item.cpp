// The tray icon as a StatusNotifierItem: the object on the session bus, its properties,
// the registration with the watcher, and the menu exported beside it.
#include "shell/status_notifier_item.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>

#include "shell/bus_caller.h"

namespace shell {
namespace {

// The filter tells the icon's calls by comparing their path with this one and kMenuPath. The item
// object, the menu server and the Menu property use the same two constants, so a path changed in
// one place alone would slip past the check or lead hosts nowhere.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Where an item of the menu keeps the id the handler receives.
constexpr const char* kItemIdKey = "tarnu-item-id";

// GDBus checks incoming calls against this description and refuses unknown methods, wrong argument
// types and unknown properties before the handlers below run. A property added here also needs a
// branch in property(), and a method needs one in on_method_call; Scroll has none, so it gets its
// empty reply and nothing more happens.
constexpr const char* kInterfaceXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>
)XML";

GDBusInterfaceInfo* item_interface() {
  // Parsed once; the description lives as long as the process.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  // The interface belongs to the parsed node, so callers borrow the pointer and must not free it.
  return node->interfaces[0];
}

// An empty array has no element to take its type from, so the type is given here. The value is
// floating, and the container or call that receives it takes it over.
GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// One image as the item protocol carries it: width, height and ARGB32 pixels in network
// byte order, rows from the top.
GVariant* argb_pixmap(const run::Icon& icon) {
  std::string argb(icon.rgba.size(), '\0');
  // The alpha byte moves from the end of each pixel to its front: RGBA 10 20 30 FF becomes FF 10
  // 20 30. The bound asks for four whole bytes, so with 6 bytes the step at 0 runs (3 < 6), the
  // step at 4 does not (7 < 6 fails), and the last two bytes stay zero.
  for (size_t at = 0; at + 3 < icon.rgba.size(); at += 4) {
    argb[at] = static_cast<char>(icon.rgba[at + 3]);
    argb[at + 1] = static_cast<char>(icon.rgba[at]);
    argb[at + 2] = static_cast<char>(icon.rgba[at + 1]);
    argb[at + 3] = static_cast<char>(icon.rgba[at + 2]);
  }
  // The array copies the bytes, so the local string may go when the function returns.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
}

// ---- The callers' check ----------------------------------------------------------------
//
// The menu is served by libdbusmenu, which tells nobody who called, so the check comes
// before any handler: a filter of the connection takes every call to the item or the
// menu off its way, the bus is asked who sent it, and a call of the user's own is sent
// again, to this very connection, by the program itself, whose calls pass the filter.
// Its answer goes back to the caller as the answer to its own call.

// What the filter and the checks under way share; it lives until the last of them ends.
struct Gate {
  // This must run on the thread whose main loop is to make the checks, because the context is
  // taken from the calling thread. The filter itself runs on another thread and could not find
  // that context later.
  explicit Gate(GDBusConnection* connection)
      : bus(G_DBUS_CONNECTION(g_object_ref(connection))),
        main_loop(g_main_context_ref_thread_default()),
        own_name(g_dbus_connection_get_unique_name(connection)) {}
  ~Gate() {
    g_main_context_unref(main_loop);
    g_object_unref(bus);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // These members are set once and then just read, which is why the filter's thread and the main
  // loop can share them without a lock.
  GDBusConnection* const bus;
  GMainContext* const main_loop;
  const std::string own_name;
};

// A call taken off its way, until it is refused or answered.
struct HeldCall {
  // The call takes over the reference to the message that its creator holds and adds none; the
  // destructor gives it back. Creating a second HeldCall for the same reference would release it
  // twice.
  HeldCall(std::shared_ptr<Gate> gate, GDBusMessage* message)
      : gate(std::move(gate)), message(message) {}
  ~HeldCall() { g_object_unref(message); }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // A caller may say that it expects no reply, and the protocol then wants none sent, not even an
  // error. Both refuse() and relay() ask this first.
  [[nodiscard]] bool wants_reply() const {
    return (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;
  }
  // Takes ownership of the reply: sending does not consume the caller's reference, so it is
  // dropped here and the caller must not use the message afterwards.
  void answer(GDBusMessage* reply) const {
    (void)g_dbus_connection_send_message(gate->bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                         nullptr);
    g_object_unref(reply);
  }
  void refuse(const char* error_name, const std::string& why) const {
    if (wants_reply()) {
      answer(g_dbus_message_new_method_error_literal(message, error_name, why.c_str()));
    }
  }

  const std::shared_ptr<Gate> gate;
  GDBusMessage* const message;
};

void on_relayed(GObject* /*connection*/, GAsyncResult* result, gpointer data) {
  // This takes back the heap copy of the pointer that relay() made, so each return below frees it.
  // The call, and through it the gate and the connection, stay alive until the answer is sent.
  const std::unique_ptr<std::shared_ptr<HeldCall>> held(
      static_cast<std::shared_ptr<HeldCall>*>(data));
  const HeldCall& call = **held;
  GError* error = nullptr;
  GDBusMessage* reply =
      g_dbus_connection_send_message_with_reply_finish(call.gate->bus, result, &error);
  // No reply at all means that the sending failed, the connection closed or the time ran out. An
  // error answered by the item or the menu arrives as a message and is handled further down.
  if (reply == nullptr) {
    call.refuse("org.freedesktop.DBus.Error.Failed", error->message);
    g_error_free(error);
    return;
  }
  // The reply cannot be passed on as it is: it is addressed to the program and refers to the
  // serial of the relayed copy. A new reply made from the held message carries the first caller's
  // name and serial, so that caller can match it to its call.
  GDBusMessage* answer = g_dbus_message_new_method_reply(call.message);
  // An error keeps its type and name on the way back. Its text travels in the body, which is
  // copied for errors and results alike.
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    g_dbus_message_set_message_type(answer, G_DBUS_MESSAGE_TYPE_ERROR);
    g_dbus_message_set_error_name(answer, g_dbus_message_get_error_name(reply));
  }
  g_dbus_message_set_body(answer, g_dbus_message_get_body(reply));
  g_object_unref(reply);
  call.answer(answer);
}

// The call of the user's own, sent again by the program to itself.
void relay(const std::shared_ptr<HeldCall>& call) {
  GError* error = nullptr;
  // The copy is sent and the held message stays as it came, because the answer is built from its
  // sender and serial later. Sending gives the copy a serial of its own.
  GDBusMessage* again = g_dbus_message_copy(call->message, &error);
  if (again == nullptr) {
    call->refuse("org.freedesktop.DBus.Error.Failed", error->message);
    g_error_free(error);
    return;
  }
  // The unique name belongs to this connection from the start, whatever name the caller used, so
  // the bus brings the copy back here. The bus also writes the program's name as its sender, which
  // is what the filter recognises.
  g_dbus_message_set_destination(again, call->gate->own_name.c_str());
  if (call->wants_reply()) {
    // The heap copy of the pointer keeps the call alive while the answer is under way; on_relayed
    // deletes it. The -1 stands for GDBus's default timeout, after which on_relayed gets an error
    // and the caller is refused.
    g_dbus_connection_send_message_with_reply(call->gate->bus, again,
                                              G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, nullptr,
                                              &on_relayed, new std::shared_ptr<HeldCall>(call));
  } else {
    (void)g_dbus_connection_send_message(call->gate->bus, again, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                         nullptr, nullptr);
  }
  g_object_unref(again);
}

// Runs once on the main loop for each held call. It takes ownership of the raw pointer from the
// idle source, so the source must be removed on each path: a second run would own the same call
// twice.
gboolean check_caller(gpointer data) {
  std::shared_ptr<HeldCall> call(static_cast<HeldCall*>(data));
  const char* sender = g_dbus_message_get_sender(call->message);
  if (sender == nullptr) {
    call->refuse("org.freedesktop.DBus.Error.AccessDenied", "The caller is not known");
    return G_SOURCE_REMOVE;
  }
  // The answer comes later, so the callback holds its own share of the call. When the user cannot
  // be found out, the call is refused just as one from another user is.
  ask_caller_user(call->gate->bus, sender, [call](common::Result<uid_t> user) {
    if (!user) {
      call->refuse("org.freedesktop.DBus.Error.AccessDenied", user.error());
    } else if (*user != ::geteuid()) {
      call->refuse("org.freedesktop.DBus.Error.AccessDenied",
                   fmt::format("A caller of user {} cannot use the tray icon of user {}", *user,
                               ::geteuid()));
    } else {
      relay(call);
    }
  });
  return G_SOURCE_REMOVE;
}

// On GDBus's own thread, for every message that arrives.
GDBusMessage* hold_calls_to_the_icon(GDBusConnection* /*connection*/, GDBusMessage* message,
                                     gboolean incoming, gpointer data) {
  // Outgoing messages, replies and signals go through untouched. Replies must pass, since the
  // answers to the bus query and to the relayed calls come in over this same connection.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  const char* path = g_dbus_message_get_path(message);
  if (path == nullptr ||
      (std::string_view(path) != kItemPath && std::string_view(path) != kMenuPath)) {
    return message;
  }
  const std::shared_ptr<Gate>& gate = *static_cast<std::shared_ptr<Gate>*>(data);
  const char* sender = g_dbus_message_get_sender(message);
  // Without this test a relayed call would be held again on its return, checked and relayed once
  // more, without end.
  if (sender != nullptr && gate->own_name == sender) return message;  // checked already
  // The filter's reference to the message goes with the call, to the main loop.
  GSource* source = g_idle_source_new();
  // The check is handed to the main loop because this thread reads the connection's messages:
  // waiting here for the bus's answer would stop that answer from being read.
  g_source_set_callback(source, &check_caller, new HeldCall(gate, message), nullptr);
  g_source_attach(source, gate->main_loop);
  g_source_unref(source);
  // Null tells GDBus that the message is dealt with, so neither the item's object nor the menu
  // server sees the call until its relayed copy arrives.
  return nullptr;
}

// This gives up the filter's share alone. Calls still being checked hold their own, so the gate
// outlives the filter when it has to.
void forget_gate(gpointer data) {
  delete static_cast<std::shared_ptr<Gate>*>(data);
}

}  // namespace

// Nothing touches the bus yet: export_on does that, as it can report a failure. The bus name holds
// the process id, so process 4321 uses org.kde.StatusNotifierItem-4321-1. The last number is
// fixed, so a second item in the same process would ask for the same name.
StatusNotifierItem::StatusNotifierItem(lib::TrayIcon icon, std::string item_id, std::string title,
                                       std::span<const run::Icon> icons)
    : icon_(std::move(icon)),
      item_id_(std::move(item_id)),
      title_(std::move(title)),
      icons_(icons),
      bus_name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())) {}

common::Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(
    lib::TrayIcon icon, std::string item_id, std::string title, std::span<const run::Icon> icons) {
  GError* error = nullptr;
  // This is the process's shared connection, so the filter added later also sees messages that
  // have nothing to do with the tray and must let them pass.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return common::fail("The tray cannot be created: " + why);
  }
  std::unique_ptr<StatusNotifierItem> item(
      new StatusNotifierItem(std::move(icon), std::move(item_id), std::move(title), icons));
  // The result is kept rather than returned at once, so that the local reference to the bus is
  // dropped on success and failure alike; the item holds its own. On failure the item's destructor
  // undoes what export_on had already set up.
  const common::Status exported = item->export_on(bus);
  g_object_unref(bus);
  TARNU_RETURN_IF_FAILED(exported);
  return item;
}

common::Status StatusNotifierItem::export_on(GDBusConnection* bus) {
  bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  // The filter goes in before the object and the menu exist, so no call can reach either of them
  // unchecked. It owns a heap copy of the shared pointer, which forget_gate deletes.
  filter_id_ = g_dbus_connection_add_filter(bus_, &hold_calls_to_the_icon,
                                            new std::shared_ptr<Gate>(std::make_shared<Gate>(bus_)),
                                            &forget_gate);
  static const GDBusInterfaceVTable vtable = {&on_method_call, &on_get_property, nullptr, {}};
  GError* error = nullptr;
  // The object is registered before the name is requested, so a host that finds the name also
  // finds the object. GDBus keeps a plain pointer to the item, which is why the destructor has to
  // unregister it.
  object_id_ = g_dbus_connection_register_object(bus_, kItemPath, item_interface(), &vtable, this,
                                                 nullptr, &error);
  if (object_id_ == 0) {
    std::string why = error->message;
    g_error_free(error);
    return common::fail("The tray cannot be created: " + why);
  }
  build_menu();
  // The well-known name is how hosts tell the items apart; the watcher is told it once it
  // is ours, and again whenever a watcher appears.
  name_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &on_name_acquired, nullptr, this, nullptr);
  watch_id_ =
      g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     &on_watcher_appeared, &on_watcher_vanished, this, nullptr);
  return {};
}

// An id of zero or a null pointer marks a step that export_on did not reach, so a half-exported
// item can be destroyed too. The watches go first because their callbacks use the item, and the
// connection goes last because the calls before it need it.
StatusNotifierItem::~StatusNotifierItem() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (name_id_ != 0) g_bus_unown_name(name_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  if (filter_id_ != 0) g_dbus_connection_remove_filter(bus_, filter_id_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (context_menu_ != nullptr) gtk_widget_destroy(context_menu_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Builds the same menu twice: a libdbusmenu tree for hosts that draw the menu themselves, and a
// GTK menu for hosts that send ContextMenu. Entries of both carry the id under one key and both
// lead to choose(). An entry added to just one of them would be missing on some desktops.
void StatusNotifierItem::build_menu() {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  context_menu_ = gtk_menu_new();
  g_object_ref_sink(context_menu_);
  for (const auto& entry : icon_.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    GtkWidget* widget = nullptr;
    if (entry.separator()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      widget = gtk_separator_menu_item_new();
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // Each object owns its copy of the id and frees it when it goes. Separators get no id, and
      // by that choose() and relabel() know to leave them alone.
      g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&on_item_activated), this);
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&on_menu_item_activate), this);
    }
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(context_menu_), widget);
  }
  // New GTK widgets start hidden. For a menu this call shows the entries but not the menu itself,
  // which opens in show_context_menu.
  gtk_widget_show_all(context_menu_);
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, root);
  menu_root_ = root;
  // The server holds its own reference to the root, so menu_root_ is borrowed and valid as long as
  // menu_server_ lives.
  g_object_unref(root);
}

// Changes texts in both menus by matching ids, not positions. Items whose id is absent from the
// new list keep their text, ids without an item are ignored, and nothing is added, removed or
// reordered. With items "show" and "quit" and a list holding just "quit", "show" stays as it is.
void StatusNotifierItem::relabel(const std::vector<lib::TrayMenuEntry>& menu) {
  // The result points into the list given to relabel, so it must not be kept beyond the call. When
  // an id occurs twice, the first entry wins.
  const auto text_for = [&](GObject* item) -> const std::string* {
    const auto* id = static_cast<const char*>(g_object_get_data(item, kItemIdKey));
    if (id == nullptr) return nullptr;
    for (const auto& entry : menu) {
      if (!entry.separator() && entry.id == id) return &entry.text;
    }
    return nullptr;
  };
  for (GList* child = dbusmenu_menuitem_get_children(menu_root_); child != nullptr;
       child = child->next) {
    auto* item = DBUSMENU_MENUITEM(child->data);
    const std::string* text = text_for(G_OBJECT(item));
    const char* shown = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
    // An unchanged label is left alone: each change is a signal to the host.
    if (text != nullptr && (shown == nullptr || *text != shown)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text->c_str());
    }
  }
  // GTK returns a new list that has to be freed, though not its widgets. The list walked above
  // belongs to the menu root and must not be freed.
  GList* widgets = gtk_container_get_children(GTK_CONTAINER(context_menu_));
  for (GList* child = widgets; child != nullptr; child = child->next) {
    if (const std::string* text = text_for(G_OBJECT(child->data))) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(child->data), text->c_str());
    }
  }
  g_list_free(widgets);
}

void StatusNotifierItem::set_tooltip(std::string text) {
  if (text == icon_.tooltip) return;
  // The text is stored before the signal goes out, because the signal carries no text: a host
  // reacts by reading the ToolTip property, which is answered from this field.
  icon_.tooltip = std::move(text);
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                nullptr);
}

// Hosts report a finished click and no separate press, so the handler gets one event with the
// button up.
void StatusNotifierItem::click(lib::TrayIconEvent::Button button,
                               std::optional<lib::ScreenPoint> position) {
  if (icon_.on_click) {
    icon_.on_click(
        {lib::TrayIconEvent::Kind::kClick, button, lib::TrayIconEvent::ButtonState::kUp, position});
  }
}

void StatusNotifierItem::show_context_menu(int x, int y) {
  // The host names a point of the screen; the root window is what it is relative to.
  GdkWindow* root = gdk_get_default_root_window();
  // The menu opens at a rectangle of one pixel, its top-left corner on that of the rectangle: for
  // 1200, 30 the menu starts there, and GTK may move it to keep it on the screen. A host that
  // sends 0, 0 gets the menu at the origin.
  const GdkRectangle point = {x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(context_menu_), root, &point, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

void StatusNotifierItem::register_with_watcher() {
  // Owning the name and seeing a watcher can happen in either order, and both callbacks come here.
  // The first returns at this line and the second registers. When a watcher is replaced later, the
  // name is still owned and the new one is told at once.
  if (!name_owned_ || !watcher_present_) return;
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_registered, this);
}

GVariant* StatusNotifierItem::pixmaps() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // The builder takes over each floating image. Without any icon the result is an empty array,
  // still valid because the builder knows its type.
  for (const auto& icon : icons_) g_variant_builder_add_value(&builder, argb_pixmap(icon));
  return g_variant_builder_end(&builder);
}

// Answers with a new floating value, or null for a name it does not know, which on_get_property
// turns into an error. Values are built at each read, so a host sees the current tooltip.
GVariant* StatusNotifierItem::property(std::string_view name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(item_id_.c_str());
  if (name == "Title") return g_variant_new_string(title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
  if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
      name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    // The tooltip's text goes into the third field, the title. The @ in the format takes the image
    // array as a ready value instead of building one from arguments.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), icon_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(icon_.menu_on_left_click);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void StatusNotifierItem::on_method_call(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                                        const gchar* /*path*/, const gchar* /*interface*/,
                                        const gchar* method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  const std::string_view name = method;
  // Answered first: a handler may open a window, which takes a while.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  using Button = lib::TrayIconEvent::Button;
  gint32 x = 0;
  gint32 y = 0;
  // These three methods share the signature of two integers. Scroll carries an integer and a
  // string, so reading its parameters with this format would be a type error.
  if (name == "Activate" || name == "SecondaryActivate" || name == "ContextMenu") {
    g_variant_get(parameters, "(ii)", &x, &y);
  }
  // Hosts that do not know where the icon is send the origin.
  const auto position =
      x == 0 && y == 0 ? std::nullopt : std::optional<lib::ScreenPoint>(lib::ScreenPoint{x, y});
  if (name == "Activate") {
    item->click(Button::kLeft, position);
  } else if (name == "SecondaryActivate") {
    item->click(Button::kMiddle, position);
  } else if (name == "ContextMenu") {
    // The menu gets the raw coordinates, even 0, 0, while the click handler gets no position in
    // that case. A right click therefore both opens the menu and reaches the handler.
    item->show_context_menu(x, y);
    item->click(Button::kRight, position);
  }
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection* /*connection*/,
                                              const gchar* /*sender*/, const gchar* /*path*/,
                                              const gchar* /*interface*/, const gchar* property,
                                              GError** error, gpointer self) {
  GVariant* value = static_cast<StatusNotifierItem*>(self)->property(property);
  // GDBus requires the error to be set when null is returned. It has already turned away names
  // outside the interface description, so this catches one that is described there but has no
  // branch in property().
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  }
  return value;
}

void StatusNotifierItem::on_name_acquired(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                          gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->name_owned_ = true;
  item->register_with_watcher();
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                             const gchar* /*owner*/, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcher_present_ = true;
  // A watcher that has just started knows none of the items, so the item registers each time one
  // appears, not just the first time.
  item->register_with_watcher();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection* /*connection*/, const gchar* /*name*/,
                                             gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcher_present_ = false;
  // GDBus also calls this soon after the watch begins if no watcher is running, so the message
  // covers a desktop without a tray. The flag keeps it to one message, however often a watcher
  // comes and goes.
  if (!item->told_no_host_) {
    item->told_no_host_ = true;
    std::fprintf(stderr,
                 "[tray] No tray host runs on this desktop; the tray icon appears once one "
                 "starts\n");
  }
}

// The call cannot be cancelled, so its answer may come after the item is gone. For that reason
// this works from the connection alone and leaves the item pointer unused.
void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer /*self*/) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  g_dbus_error_strip_remote_error(error);
  std::fprintf(stderr, "[tray] The tray host did not take the tray icon: %s\n", error->message);
  g_error_free(error);
}

void StatusNotifierItem::on_item_activated(DbusmenuMenuitem* item, guint /*timestamp*/,
                                           gpointer self) {
  static_cast<StatusNotifierItem*>(self)->choose(G_OBJECT(item));
}

void StatusNotifierItem::on_menu_item_activate(GtkMenuItem* item, gpointer self) {
  static_cast<StatusNotifierItem*>(self)->choose(G_OBJECT(item));
}

// Choices from the host's menu and from the GTK menu both end here, so the handler receives the
// same id whichever menu was used. An item without an id, or an icon without a menu handler, does
// nothing.
void StatusNotifierItem::choose(GObject* item) {
  const auto* id = static_cast<const char*>(g_object_get_data(item, kItemIdKey));
  if (id != nullptr && icon_.on_menu_event) icon_.on_menu_event(id);
}

}  // namespace shell
