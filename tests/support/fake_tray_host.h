// A stand-in for a desktop's tray host on a test's own session bus: it runs the
// org.kde.StatusNotifierWatcher that tray items register with, and reads and drives a
// registered item the way a panel does (its properties, its dbusmenu menu, clicks).
//
// It serves on a thread of its own; every method may be called from the test's thread.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/bus_service.h"
#include "support/eventually.h"

namespace testing_support {

class FakeTrayHost {
 public:
  // One entry of an item's menu as the host reads it.
  struct MenuEntry {
    int id = 0;  // the menu's own id, which the host sends back with a click
    std::string label;
    std::string type;  // "separator", or empty for a standard item

    bool operator==(const MenuEntry&) const = default;
  };

  // One image of an item's icon.
  struct Pixmap {
    int width = 0;
    int height = 0;
    size_t bytes = 0;
  };

  // Owns org.kde.StatusNotifierWatcher on the bus at `address`.
  [[nodiscard]] static common::Result<std::unique_ptr<FakeTrayHost>> start(
      const std::string& address);

  // The service names the items registered with, in order.
  [[nodiscard]] std::vector<std::string> items() const;
  // The first item, once one registered before the deadline.
  [[nodiscard]] common::Result<std::string> wait_for_item(
      std::chrono::milliseconds within = kPatience) const;

  // The item's property, as GDBus prints a value ("'Tarnu'", "false").
  [[nodiscard]] common::Result<std::string> property_text(const std::string& item,
                                                          const std::string& name) const;
  // The title of the item's tooltip.
  [[nodiscard]] common::Result<std::string> tooltip(const std::string& item) const;
  [[nodiscard]] common::Result<std::vector<Pixmap>> icon(const std::string& item) const;
  // The entries of the item's menu, top level, in order.
  [[nodiscard]] common::Result<std::vector<MenuEntry>> menu(const std::string& item) const;
  // Clicks the menu entry with the label.
  [[nodiscard]] common::Status click_menu(const std::string& item, const std::string& label) const;
  // A left click on the icon ("Activate") at a point of the screen; a host that does not
  // know where its icons are sends 0, 0.
  [[nodiscard]] common::Status activate(const std::string& item, int x = 100, int y = 100) const;
  // A right click, for a host that lets the item show its menu itself ("ContextMenu").
  [[nodiscard]] common::Status context_menu(const std::string& item) const;

 private:
  FakeTrayHost() = default;
  [[nodiscard]] common::Result<GVariant*> call(const std::string& item, const std::string& path,
                                               const char* interface, const char* method,
                                               GVariant* parameters, const char* reply) const;
  [[nodiscard]] common::Result<GVariant*> get_property(const std::string& item,
                                                       const std::string& name) const;
  [[nodiscard]] common::Result<std::string> menu_path(const std::string& item) const;
  [[nodiscard]] common::Status click_at(const std::string& item, const char* method, int x,
                                        int y) const;
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection* connection, const gchar* sender,
                                   const gchar* path, const gchar* interface, const gchar* property,
                                   GError** error, gpointer self);

  mutable std::mutex mutex_;
  std::vector<std::string> items_;
  std::unique_ptr<BusService> service_;
};

}  // namespace testing_support
