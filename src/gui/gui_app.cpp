// The application: one instance per session, start-up order (window, tray, set-up, held
// deep links), a second launch's arguments, events to the page and the orderly quit.

#include "gui/gui_internal.h"

#include "config/permissions.h"
#include "platform/data_lock.h"
#include "platform/paths.h"
#include "util/encoding.h"
#include "util/log.h"

#include <glib-unix.h>
#include <openssl/rand.h>

#include <csignal>
#include <cstdio>

namespace quorvik::gui {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::app"); }

// How long Quit waits for the orderly stop before the process ends regardless.
constexpr guint QUIT_GRACE_SECONDS = 30;
// How long a new copy waits for the data folder's lock before it gives up (5 s).
constexpr int LOCK_WAIT_TRIES = 50;
constexpr gulong LOCK_RETRY_INTERVAL_US = 100'000;

struct MainQueue {
  std::mutex m;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue q;
  return q;
}

gboolean drain_main_queue(gpointer) {
  auto& q = main_queue();
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard l(q.m);
      if (q.items.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      logger()->error("Main-thread task failed: {}", e.what());
    }
  }
}

std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a random token the bridge cannot tell its own script from a frame.
    std::fputs("unable to create the bridge token\n", stderr);
    std::_Exit(1);
  }
  return hex_lower(std::span<const unsigned char>(bytes, sizeof bytes));
}

// Drops the query and fragment, which may carry a one-time code.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

class PageEvents : public EventEmitter {
 public:
  explicit PageEvents(GuiApp::Impl& app) : app_(app) {}
  void emit_json(std::string_view event, std::string payload_json) noexcept override {
    try {
      std::string name(event);
      std::string data = std::move(payload_json);
      GuiApp::Impl* app = &app_;
      post_to_main([app, name = std::move(name), data = std::move(data)] {
        if (app->window) app->window->deliver_event(name, data);
      });
    } catch (...) {
      // A lost event is dropped; emit never throws.
    }
  }
  void emit_json_to_workspace(std::string_view event, std::string payload_json) noexcept override {
    try {
      std::string name(event);
      GuiApp::Impl* app = &app_;
      post_to_main([app, name = std::move(name), data = std::move(payload_json)] {
        if (app->window) app->window->hand_to_workspace(name, data);
      });
    } catch (...) {
    }
  }

 private:
  GuiApp::Impl& app_;
};

class Control : public AppControl {
 public:
  explicit Control(GuiApp::Impl& app) : app_(app) {}
  void quit(int code) override { app_.quit(code); }

 private:
  GuiApp::Impl& app_;
};

// A failed start ends the program with code 1 and its message on stderr, which a
// desktop user never sees: a dialog shows it as well, below its likely cause in plain
// words where there is one, and closing it ends the program, as does a stop signal
// meanwhile (a logout must not wait for a click).
[[noreturn]] void fail_start(GuiApp::Impl* app, const std::string& message,
                             const std::optional<std::string>& likely_cause = std::nullopt) {
  std::fprintf(stderr, "%s\n", message.c_str());
  if (likely_cause) std::fprintf(stderr, "%s\n", likely_cause->c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  if (gdk_display_get_default()) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               "Quorvik Desktop could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             likely_cause ? likely_cause->c_str() : message.c_str());
    if (likely_cause) {
      // The technical text, for a support request, in a label of its own.
      GtkWidget* details = gtk_label_new(message.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(details), TRUE);
      gtk_label_set_selectable(GTK_LABEL(details), TRUE);
      gtk_label_set_xalign(GTK_LABEL(details), 0);
      gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), details, FALSE,
                         FALSE, 0);
      gtk_widget_show(details);
    }
    gtk_window_set_title(GTK_WINDOW(dialog), "Quorvik Desktop");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    app->start_failure_dialog = GTK_DIALOG(dialog);
    gtk_dialog_run(GTK_DIALOG(dialog));
  }
  std::_Exit(1);
}

Task<void> run_orderly_stop(std::function<Task<void>()> stop, GuiApp::Impl* app) {
  try {
    if (stop) co_await stop();
    logger()->info("Orderly stop finished");
  } catch (const std::exception& e) {
    logger()->error("Orderly stop failed: {}", e.what());
  }
  post_to_main([app] { app->finish_quit(); });
}

// The data folder, the user's alone, before anything reads it (the window reads the
// workspace's origin there, the engine loads modules from it), and one agent per data
// folder. Copies in one session never get here (the running one takes their arguments over
// the session bus); this stops one that could not reach it. A folder that cannot be found
// or locked is left to the set-up, which reports it.
void claim_data_folder(GuiApp::Impl* app) {
  auto dir = app_data_dir();
  if (!dir) return;
  if (auto made = make_data_dir_private(*dir); !made) {
    fail_start(app, Error("Failed to create app data dir", std::move(made).error()).full_text());
  }
  auto lock = try_lock_data_folder(*dir);
  // An agent that has just left the session bus still holds the lock until its process
  // ends (a restart after an update, a start right after Quit): give it a moment.
  for (int tries = 0; lock && !*lock && tries < LOCK_WAIT_TRIES; ++tries) {
    g_usleep(LOCK_RETRY_INTERVAL_US);
    lock = try_lock_data_folder(*dir);
  }
  if (!lock) {
    logger()->warn("{}", lock.error().full_text());
    return;
  }
  if (!*lock) {
    fail_start(app, fmt::format("Quorvik Desktop is already running with the data folder {}, and this copy cannot "
                                "reach it; this copy exits.",
                                dir->string()));
  }
  app->data_lock = std::move(*lock);
}

// SIGTERM (a logout, a service manager) and SIGINT (Ctrl+C) stop the agent as Quit does.
gboolean on_stop_signal(gpointer data) {
  auto* app = static_cast<GuiApp::Impl*>(data);
  logger()->info("Stop signal received");
  // Nothing was started: the failed start's dialog only has to go, and the program ends.
  if (app->start_failure_dialog) gtk_dialog_response(app->start_failure_dialog, GTK_RESPONSE_CLOSE);
  else app->quit(0);
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* application, gpointer data) {
  auto* app = static_cast<GuiApp::Impl*>(data);
  app->application = GTK_APPLICATION(application);
  // First: a start that fails on its data folder ends on them as well.
  g_unix_signal_add(SIGTERM, on_stop_signal, app);
  g_unix_signal_add(SIGINT, on_stop_signal, app);
  claim_data_folder(app);
  gdk_set_program_class(app->context.package.identifier.c_str());
  // The hidden window keeps no application alive by itself; the tray does.
  g_application_hold(application);
  if (app->hooks.begin_setup) app->hooks.begin_setup(app->handle);
  app->window->create(app->application);
  if (auto r = app->tray->create(app->application); !r) {
    std::fprintf(stderr, "Failed to build tray icon: %s\n", r.error().full_text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The set-up runs first thing once the loop turns, before any page call or deep link.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer d) -> gboolean {
        auto* app = static_cast<GuiApp::Impl*>(d);
        if (app->hooks.setup) {
          DeepLinkSubscription listen = [app](DeepLinkListener l) {
            app->deep_link_listeners.push_back(std::move(l));
          };
          auto r = app->hooks.setup(app->handle, listen);
          if (!r)
            fail_start(app, r.error().full_text(),
                       app->hooks.likely_cause ? app->hooks.likely_cause(r.error()) : std::nullopt);
        }
        app->setup_done = true;
        // Without a tray host nothing would ever show the hidden window.
        if (!app->tray->host_present()) {
          logger()->info("No tray host in this session: showing the window");
          app->window->show_and_focus();
        }
        auto held = std::move(app->pending_deep_links);
        app->pending_deep_links.clear();
        if (!held.empty()) {
          // A link that started the agent (the browser handing back a sign-in) is the
          // user's doing: what comes of it shows in the window, also with a tray.
          app->window->show_and_focus();
          app->deliver_deep_links(std::move(held));
        }
        return G_SOURCE_REMOVE;
      },
      app, nullptr);
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* app = static_cast<GuiApp::Impl*>(data);
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);

  auto links = deep_links_in(args, DEEP_LINK_SCHEME);
  bool remote = g_application_command_line_get_is_remote(cmdline);
  if (!links.empty()) {
    app->deliver_deep_links(std::move(links));
  } else if (remote) {
    // A launch without a link brings the running agent's window up, so a desktop
    // without a tray can still reach it.
    app->window->show_and_focus();
  }
  return 0;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto& q = main_queue();
  bool schedule = false;
  {
    std::lock_guard l(q.m);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) q.scheduled = schedule = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
}

}  // namespace quorvik::gui

namespace quorvik {

std::optional<std::string> GuiApp::Impl::workspace() const {
  std::optional<std::string> saved;
  if (hooks.saved_server_url) saved = hooks.saved_server_url();
  return workspace_origin(saved, DEFAULT_WORKSPACE_ORIGIN);
}

void GuiApp::Impl::deliver_deep_links(std::vector<std::string> urls) {
  if (!setup_done) {
    for (auto& u : urls) pending_deep_links.push_back(std::move(u));
    return;
  }
  for (auto& u : urls) gui::logger()->info("Deep link received: {}", gui::without_query(u));
  Json payload = Json::array();
  for (auto& u : urls) payload.push_back(u);
  std::string text = json_dump(payload);
  for (auto& l : deep_link_listeners) {
    try {
      l(text);
    } catch (const std::exception& e) {
      gui::logger()->error("Deep-link listener failed: {}", e.what());
    }
  }
}

void GuiApp::Impl::quit(int code) {
  if (quitting.exchange(true)) return;
  exit_code = code;
  // The stop begins here, on the thread that asked: the loops and the transfers in flight
  // see it at once, and the orderly stop runs on the runtime's workers, which nothing holds.
  handle->shutdown->begin();
  runtime->spawn(gui::run_orderly_stop(hooks.orderly_stop, this));
  gui::post_to_main([this] {
    if (window) window->hide();
    g_timeout_add_seconds(
        gui::QUIT_GRACE_SECONDS,
        [](gpointer d) -> gboolean {
          gui::logger()->warn("Orderly stop did not end in time; exiting");
          static_cast<GuiApp::Impl*>(d)->finish_quit();
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

void GuiApp::Impl::finish_quit() {
  if (application) g_application_quit(G_APPLICATION(application));
}

void GuiApp::Impl::on_tray_item(const std::string& id) {
  if (hooks.tray_menu) {
    hooks.tray_menu(id);
    return;
  }
  if (id == "open") window->show_and_focus();
  else if (id == "quit") quit(0);
  else gui::logger()->info("Tray: {} chosen", id);
}

GuiApp::GuiApp(AppContext context, GuiHooks hooks) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.context = std::move(context);
  i.hooks = std::move(hooks);
  i.runtime = std::make_unique<Runtime>();
  i.bridge_token = gui::random_token();
  i.window = std::make_shared<gui::WebWindow>(i);
  i.tray = std::make_shared<gui::TrayIcon>(i);
  auto& h = *i.handle;
  h.runtime = i.runtime.get();
  h.events = std::make_shared<gui::PageEvents>(i);
  h.window = i.window;
  h.tray = i.tray;
  h.folder_picker = gui::make_folder_picker(i);
  h.browser = gui::make_browser_opener();
  h.control = std::make_shared<gui::Control>(i);
}

GuiApp::~GuiApp() = default;

const AppHandlePtr& GuiApp::app_handle() const { return impl_->handle; }
FacilityRegistry& GuiApp::facilities() { return impl_->facilities; }

int GuiApp::run(int argc, char** argv) {
  auto& i = *impl_;
  // The window's WM_CLASS is the application id, as is the name of the desktop entry
  // (the class part is set once GTK is initialised, which would capitalise it).
  g_set_prgname(i.context.package.identifier.c_str());
  GtkApplication* application =
      gtk_application_new(i.context.package.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "startup", G_CALLBACK(gui::on_startup), &i);
  g_signal_connect(application, "command-line", G_CALLBACK(gui::on_command_line), &i);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  bool primary = i.application != nullptr;
  g_object_unref(application);
  if (!primary) return status;
  return status != 0 ? status : i.exit_code.load();
}

}  // namespace quorvik
