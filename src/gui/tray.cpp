// The tray icon "main" over appindicator: the menu of four items, the tooltip text shown
// as the indicator's title (appindicator has no tooltip), and the middle click opening
// the window as the stand-in for a double click.

#include "gui/gui_internal.h"

#include "platform/paths.h"
#include "util/log.h"

#include <filesystem>
#include <fstream>

namespace quorvik::gui {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::tray"); }

struct MenuItem {
  const char* id;
  const char* text;
};
constexpr MenuItem ITEMS[] = {{"open", "Open Quorvik Desktop"},
                              {"sync_all", "Sync All Folders"},
                              {"pause_all", "Pause All Watchers"},
                              {"quit", "Quit"}};

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// A host that does not answer this quickly shows nothing either.
constexpr gint HOST_QUERY_TIMEOUT_MS = 2000;

// The icon the tray shows: the installed application icon by name. For a program that
// is not installed, the compiled-in image is written to the user's cache once per start
// and that folder joins the default icon theme's search path, so the name still resolves
// in this process.
void provide_icon(const EmbeddedAsset& image) {
  if (!image.data || image.size == 0) return;
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / APP_IDENTIFIER / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / (std::string(APP_IDENTIFIER) + ".png"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data), static_cast<std::streamsize>(image.size));
  if (!out) return;
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
}

// Runs one call on the session bus and answers its reply, or nullptr.
GVariant* call_sync(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
                    GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, HOST_QUERY_TIMEOUT_MS, nullptr, nullptr);
}

}  // namespace

Result<void> TrayIcon::create(GtkApplication* application) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  GActionMap* actions = G_ACTION_MAP(application);
  for (const auto& item : ITEMS) {
    if (std::string_view(item.id) == "pause_all" || std::string_view(item.id) == "quit")
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    // Each item is an application action, so the menu and the session's own activation
    // of the application reach the same handler.
    GSimpleAction* action = g_simple_action_new(item.id, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer d) {
                       static_cast<GuiApp::Impl*>(d)->on_tray_item(g_action_get_name(G_ACTION(a)));
                     }),
                     &app_);
    g_action_map_add_action(actions, G_ACTION(action));
    g_object_unref(action);
    // The menu belongs to no window, where "app." action names do not resolve (the items
    // would show disabled): each item activates its action itself.
    GtkWidget* w = gtk_menu_item_new_with_label(item.text);
    g_object_set_data_full(G_OBJECT(w), "quorvik-action", g_strdup(item.id), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer d) {
                       auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorvik-action"));
                       g_action_group_activate_action(G_ACTION_GROUP(d), id, nullptr);
                     }),
                     application);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (std::string_view(item.id) == "open") open_item = w;
  }
  gtk_widget_show_all(menu);

  provide_icon(app_.context.tray_image);
  indicator_ = app_indicator_new(app_.context.tray.id.value_or(std::string(MAIN_TRAY_ID)).c_str(), APP_IDENTIFIER,
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return Error("Failed to build tray icon");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator_, open_item);
  app_indicator_set_title(indicator_, app_.context.tray.tooltip.c_str());
  logger()->debug("Tray icon created");
  return ok_result();
}

bool TrayIcon::host_present() const {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  bool present = false;
  if (GVariant* owned = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", WATCHER_NAME), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) {
      if (GVariant* reply = call_sync(bus, WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", WATCHER_NAME, "IsStatusNotifierHostRegistered"), "(v)")) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) present = g_variant_get_boolean(value);
        if (value) g_variant_unref(value);
        g_variant_unref(reply);
      }
    }
  }
  g_object_unref(bus);
  return present;
}

void TrayIcon::set_tooltip(const std::string& text) {
  // Carried out on the main thread; the caller does not wait, so a runtime task never
  // blocks on the window thread.
  AppIndicator** indicator = &indicator_;
  post_to_main([indicator, text] {
    if (*indicator) app_indicator_set_title(*indicator, text.c_str());
  });
}

}  // namespace quorvik::gui
