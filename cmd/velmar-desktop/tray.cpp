// The tray indicator (libayatana-appindicator over the StatusNotifierItem
// protocol), its menu, and the global shortcut (keybinder, X11 only).
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/quit_flow.h"
#include "desktop/tray.h"
#include "gtk_glue.h"

namespace velmar::desktop_gtk {

namespace {

// Puts the tray icon on the desktop, turns menu clicks into window navigation or the quit flow,
// and binds the global shortcut. CreateTray stores the daemon's address and token in g_tray before
// it builds the menu, because OnMenuItem reads them from there when the quit flow is chosen.
// RegisterShortcut and TrayHostRegistered leave that state alone and answer with a plain bool, so
// a missing shortcut or tray host is a result, not an error.
constexpr int kBusCallMs = 1000;

// The daemon as the setup found it; the menu never reads daemon.json again.
struct TrayState {
  std::string addr;
  std::string token;
  // Null until CreateTray has succeeded; then holds the reference that app_indicator_new_with_path
  // returned.
  AppIndicator* indicator = nullptr;
};
TrayState g_tray;

// The id is the heap copy made in CreateTray, still alive here because FreeId runs only when the
// signal connection goes away.
void OnMenuItem(GtkMenuItem*, gpointer id) {
  switch (desktop::HandleMenuEvent(static_cast<const char*>(id))) {
    case desktop::MenuAction::kNavigateAgents:
      NavigateMain(desktop::MainPath::kAgents);
      break;
    case desktop::MenuAction::kNavigateSettings:
      NavigateMain(desktop::MainPath::kSettings);
      break;
    case desktop::MenuAction::kQuitFlow:
      desktop::SpawnQuitFlow(QuitFlowDeps(), g_tray.addr, g_tray.token);
      break;
    case desktop::MenuAction::kNothing:
      break;
  }
}

void FreeId(gpointer id, GClosure*) { g_free(id); }

void OnShortcut(const char*, void*) { ShowMainWindow(); }

}  // namespace

base::Error CreateTray(const std::string& home, const std::string& addr, const std::string& token) {
  g_tray.addr = addr;
  g_tray.token = token;
  base::Result<std::string> icon_folder = desktop::WriteTrayIcon(home);
  if (!icon_folder.ok()) return icon_folder.error();

  GtkWidget* menu = gtk_menu_new();
  GtkAccelGroup* accels = gtk_accel_group_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accels);
  for (const desktop::TrayMenuRow& row : desktop::TrayMenuRows()) {
    // A row with an empty id stands for a separator and gets no handler.
    if (row.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(row.text).c_str());
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(std::string(row.accelerator).c_str(), &key, &mods);
    // An accelerator GTK cannot read leaves the item without one.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    // The temporary string dies with this statement, so the handler gets a heap copy that the
    // connection owns.
    g_signal_connect_data(item, "activate", G_CALLBACK(OnMenuItem), g_strdup(std::string(row.id).c_str()), FreeId,
                          static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // The menu holds its own reference to the group, so only the creator's is dropped.
  g_object_unref(accels);
  gtk_widget_show_all(menu);

  const std::string id(desktop::kTrayIndicatorId);
  const std::string icon(desktop::kTrayIconName);
  AppIndicator* indicator = app_indicator_new_with_path(
      id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder->c_str());
  if (indicator == nullptr) return base::Error::New("tray icon: cannot be created");
  app_indicator_set_title(indicator, std::string(desktop::kTrayTitle).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // An indicator starts out passive, which hides it; it turns active once title and menu are in
  // place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_tray.indicator = indicator;
  return {};
}

bool RegisterShortcut() {
  // Has to run before keybinder_bind, which relies on the state set up here.
  keybinder_init();
  if (keybinder_supported() &&
      keybinder_bind(std::string(desktop::kShortcutAccelerator).c_str(), OnShortcut, nullptr)) {
    return true;
  }
  PrintLine(std::string(desktop::kShortcutUnavailable).c_str());
  return false;
}

bool TrayHostRegistered() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  // Without auto-start a missing watcher fails the call instead of being launched, and the caller
  // is blocked for at most 1000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The boxed value may hold another type, so the type is tested before the boolean is read.
  bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

}  // namespace velmar::desktop_gtk
