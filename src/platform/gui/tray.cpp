// The tray icon "main" over appindicator: the menu of four items, the tooltip text shown
// as the indicator's title (appindicator has no tooltip), and the middle click opening
// the window as the stand-in for a double click.

#include "platform/gui/gui_internal.h"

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

// appindicator takes an icon by name from a folder: the compiled-in image is written to
// the user's cache once per start.
std::optional<std::filesystem::path> write_icon(const EmbeddedAsset& image) {
  if (!image.data || image.size == 0) return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / "com.quorvik.desktop" / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto file = dir / "quorvik-desktop-tray.png";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data), static_cast<std::streamsize>(image.size));
  if (!out) return std::nullopt;
  return dir;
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
    GtkWidget* w = gtk_menu_item_new_with_label(item.text);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(w), (std::string("app.") + item.id).c_str());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (std::string_view(item.id) == "open") open_item = w;
  }
  gtk_widget_show_all(menu);

  auto icon_dir = write_icon(app_.context.tray_image);
  indicator_ = app_indicator_new(app_.context.tray.id.value_or(std::string(MAIN_TRAY_ID)).c_str(),
                                 icon_dir ? "quorvik-desktop-tray" : "application-x-executable",
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return Error("Failed to build tray icon");
  if (icon_dir) app_indicator_set_icon_theme_path(indicator_, icon_dir->c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator_, open_item);
  app_indicator_set_title(indicator_, app_.context.tray.tooltip.c_str());
  logger()->debug("Tray icon created");
  return ok_result();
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
