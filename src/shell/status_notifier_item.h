// The tray icon on the desktop: a StatusNotifierItem of the program's own on the session
// bus, with its menu exported by dbusmenu. A tray host (the panel of KDE Plasma, of
// GNOME with the AppIndicator extension, of Xfce, Cinnamon, MATE, LXQt, waybar...)
// finds the item through the org.kde.StatusNotifierWatcher it runs; the item registers
// with every watcher that appears, so a host that starts after the program still shows
// it. A desktop without a host shows nothing, and the program runs on.
//
// Only the user's own programs may use the icon: every method call to the item or its
// menu is held back until the bus has told which user sent it, and a caller of another
// user (on a bus that lets other users in) is refused with AccessDenied, its call
// carried out nowhere.
//
// Main thread only: the bus calls it is offered arrive on the main loop, and the
// handlers of the icon run there. The check of the callers starts on GDBus's own thread,
// which touches nothing of the item, and goes on on the main loop.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app-config/app_context.h"
#include "lib/app_handle.h"

namespace shell {

class StatusNotifierItem {
 public:
  // Offers the icon on the session bus under `item_id` (the item's stable Id, "tarnu"),
  // titled `title`, with the pixels of `icons` (any sizes). Fails with the reason when it
  // cannot be offered: no session bus, or the object or the menu cannot be exported.
  [[nodiscard]] static common::Result<std::unique_ptr<StatusNotifierItem>> create(
      lib::TrayIcon icon, std::string item_id, std::string title, std::span<const run::Icon> icons);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  [[nodiscard]] const std::string& id() const { return icon_.id; }
  // Changes the tooltip and tells the host.
  void set_tooltip(std::string text);
  // Gives the items of the menu the texts of the entries with their ids; the host hears
  // of each changed label.
  void relabel(const std::vector<lib::TrayMenuEntry>& menu);

 private:
  StatusNotifierItem(lib::TrayIcon icon, std::string item_id, std::string title,
                     std::span<const run::Icon> icons);

  [[nodiscard]] common::Status export_on(GDBusConnection* bus);
  void build_menu();
  // Pops the menu up at a point of the screen, for a host that asks the item to show it.
  void show_context_menu(int x, int y);
  void register_with_watcher();
  void click(lib::TrayIconEvent::Button button, std::optional<lib::ScreenPoint> position);
  // An item of either menu was chosen: its id goes to the menu handler.
  void choose(GObject* item);

  GVariant* property(std::string_view name) const;
  GVariant* pixmaps() const;

  static void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                   const gchar* path, const gchar* interface, const gchar* property,
                                   GError** error, gpointer self);
  static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection* connection, const gchar* name,
                                  const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection* connection, const gchar* name, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);
  static void on_menu_item_activate(GtkMenuItem* item, gpointer self);

  lib::TrayIcon icon_;
  const std::string item_id_;
  const std::string title_;
  const std::span<const run::Icon> icons_;
  const std::string bus_name_;

  GDBusConnection* bus_ = nullptr;
  // The check of the callers, added before the objects are exported.
  guint filter_id_ = 0;
  guint object_id_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool told_no_host_ = false;
  DbusmenuServer* menu_server_ = nullptr;
  // The menu's root, held by the server.
  DbusmenuMenuitem* menu_root_ = nullptr;
  GtkWidget* context_menu_ = nullptr;
};

}  // namespace shell
