/*
 * Puts an indicator with a GTK menu into the notification area and turns menu clicks into work on
 * the shell or the pipeline. install_tray builds the menu, and a click travels from the item's
 * signal handler to on_tray_menu_event, which chooses by the entry's id. Opening, quitting,
 * pausing and stopping speech are done at once on the main thread, while the selection and
 * clipboard entries become pool tasks. In the other direction, the shell's events reach
 * follow_paused, which keeps the check mark equal to the pipeline's paused flag.
 */
#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/panic.h"
#include "core/pool.h"
#include "pipeline/pipeline.h"
#include "shell/icon.h"
#include "shell/shell.h"

namespace murmelo::shell {
namespace {

constexpr char kTrayTarget[] = "murmelo_lib::services::tray";
constexpr char kIconName[] = "murmelo-tray";
constexpr int kIconSize = 64;

// What one menu item's handler needs. The two pointers are not owned, so the shell and the actions
// must outlive the menu; the id is a copy.
struct MenuTarget {
  Shell* shell;
  const TrayActions* actions;
  std::string id;
};

// Appends `item` with its handler; returns the handler's id.
gulong add_item(GtkWidget* menu, GtkWidget* item, Shell& shell, const TrayActions& actions, const char* id) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  // The signal connection owns the MenuTarget: GLib calls the second lambda when the handler is
  // disconnected or the item goes away, and that frees it.
  return g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* t = static_cast<MenuTarget*>(data);
        // GTK calls this handler from C code, which a C++ exception must not cross, so the action
        // runs inside run_guarded.
        core::run_guarded([&] { on_tray_menu_event(*t->shell, *t->actions, t->id); });
      }),
      new MenuTarget{&shell, &actions, id},
      [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); }, GConnectFlags(0));
}

// Sets the "Pause hotkey" mark to the flag of a paused event without running the entry's handler (setting a
// check item's mark activates it).
void follow_paused(GtkCheckMenuItem* item, gulong handler, const std::string& payload_json) {
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so
  // the next line ignores it like any other unsuitable payload.
  const nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object() || !payload.contains("paused") || !payload["paused"].is_boolean()) return;
  const bool paused = payload["paused"].get<bool>();
  if (gtk_check_menu_item_get_active(item) == (paused ? TRUE : FALSE)) return;
  // Without the block, setting the mark would run the "pause" action and flip the flag that was
  // just reported.
  g_signal_handler_block(item, handler);
  gtk_check_menu_item_set_active(item, paused);
  g_signal_handler_unblock(item, handler);
}

// Reads aloud what `fetch` takes from the desktop; `what` names the entry in the log.
void read_aloud(const std::shared_ptr<pipeline::Pipeline>& pipeline,
                std::optional<std::string> (hotkeys::TextGrabber::*fetch)(), std::string_view what,
                std::string_view nothing) {
  const std::shared_ptr<hotkeys::TextGrabber>& grabber = pipeline->services().selection;
  // A pipeline without a grabber is treated like an empty selection or clipboard: the `nothing`
  // message is logged and nothing is spoken.
  std::optional<std::string> text = grabber ? ((*grabber).*fetch)() : std::nullopt;
  if (!text) {
    core::log::info(kTrayTarget, nothing);
    return;
  }
  if (core::Status spoken = pipeline->speak(*text); !spoken) {
    core::log::warn(kTrayTarget, fmt::format("tray {} failed: {}", what, spoken.error().to_string()));
  }
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

}  // namespace

// "open" and "quit" are handled before the state is looked at, so they work even while there is no
// pipeline. The other entries quietly do nothing until there is one.
void on_tray_menu_event(Shell& shell, const TrayActions& actions, std::string_view id) {
  if (id == "open") {
    shell.show_main();
    return;
  }
  if (id == "quit") {
    shell.exit_app(0);
    return;
  }
  const std::shared_ptr<commands::AppState>& state = shell.state();
  if (!state) return;
  const std::shared_ptr<pipeline::Pipeline> pipeline = state->pipeline();
  if (!pipeline) return;
  if (id == "pause") {
    if (!actions.toggle_pause) return;
    const bool paused = actions.toggle_pause(pipeline);
    core::log::info(kTrayTarget, "pause toggled from tray", {{"paused", paused}});
  } else if (id == "stop_speaking") {
    if (actions.stop_speaking) actions.stop_speaking(pipeline);
  } else {
    // An unknown id ends in nullptr, and a known id may still have an empty function; the check
    // below covers both.
    const auto* action = id == "edit_selection"   ? &actions.edit_selection
                         : id == "read_selection" ? &actions.read_selection
                         : id == "read_clipboard" ? &actions.read_clipboard
                                                  : nullptr;
    if (action == nullptr || !*action) return;
    // The task holds its own copy of the function and a share of the pipeline, so both last until
    // it has run. Nobody waits for the result, hence abandon.
    shell.tasks().spawn([fn = *action, pipeline] { fn(pipeline); }).abandon();
  }
}

void tray_edit_selection(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  if (core::Status started = pipeline->begin_capture(pipeline::CaptureMode::EditInstruction, false);
      !started) {
    core::log::warn(kTrayTarget, "tray edit-mode trigger failed: " + started.error().to_string());
  }
}

void tray_read_selection(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  read_aloud(pipeline, &hotkeys::TextGrabber::capture_selection, "read-selection",
             "read-selection: nothing selected");
}

void tray_read_clipboard(const std::shared_ptr<pipeline::Pipeline>& pipeline) {
  read_aloud(pipeline, &hotkeys::TextGrabber::read_clipboard_text, "read-clipboard",
             "read-clipboard: empty clipboard");
}

core::Status install_tray(Shell& shell, TrayActions actions) {
  // The actions live as long as the menu, which lives as long as the process.
  const auto* kept = new TrayActions(std::move(actions));
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open murmelo");
  add_item(menu, open, shell, *kept, "open");
  add_separator(menu);
  add_item(menu, gtk_menu_item_new_with_label("Edit selection (voice instruction)\u2026"), shell, *kept,
           "edit_selection");
  add_item(menu, gtk_menu_item_new_with_label("Read selection aloud"), shell, *kept, "read_selection");
  add_item(menu, gtk_menu_item_new_with_label("Read clipboard aloud"), shell, *kept, "read_clipboard");
  add_item(menu, gtk_menu_item_new_with_label("Stop speaking"), shell, *kept, "stop_speaking");
  add_separator(menu);
  GtkWidget* pause = gtk_check_menu_item_new_with_label("Pause hotkey");
  // The handler's id is kept because follow_paused has to block exactly this handler.
  const gulong pause_handler = add_item(menu, pause, shell, *kept, "pause");
  add_item(menu, gtk_menu_item_new_with_label("Quit"), shell, *kept, "quit");
  // GTK 3 widgets start hidden, so the items must be shown before the indicator takes the menu.
  gtk_widget_show_all(menu);
  // A pause made from the window (or anywhere else) moves the mark too.
  shell.observe_events([item = GTK_CHECK_MENU_ITEM(pause), pause_handler](const std::string& name,
                                                                          const std::string& payload_json) {
    if (name == pipeline::kPausedEvent) follow_paused(item, pause_handler, payload_json);
  });

  if (shell.default_icon() == nullptr) return core::Error("missing default window icon");
  // The notification area takes the picture by name from a theme folder of our own, in the user's cache.
  const std::filesystem::path theme = std::filesystem::path(g_get_user_cache_dir()) / "murmelo" / "icons";
  std::error_code ec;
  // The error code is not looked at here: if the folder is missing, writing the picture fails next
  // and is logged. That failure does not stop the installation.
  std::filesystem::create_directories(theme, ec);
  if (core::Status written = write_app_icon_png(theme / (std::string(kIconName) + ".png"), kIconSize);
      !written) {
    core::log::warn(kTrayTarget, "tray picture could not be written: " + written.error().to_string());
  }

  AppIndicator* indicator = app_indicator_new(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The icon is looked up by name in this folder, so kIconName must match the file written above
  // without its ".png".
  app_indicator_set_icon_theme_path(indicator, theme.c_str());
  app_indicator_set_icon_full(indicator, kIconName, "murmelo");
  app_indicator_set_title(indicator, "murmelo");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // StatusNotifier hosts open the menu on a click; a middle click opens the main window directly.
  app_indicator_set_secondary_activate_target(indicator, open);
  // A new indicator is passive and may stay hidden until it is made active, so this comes after
  // everything else is set.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  core::log::info(kTrayTarget, "tray icon installed");
  return {};
}

}  // namespace murmelo::shell
