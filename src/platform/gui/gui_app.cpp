// The application: one instance per session, start-up order (window, tray, set-up, held
// deep links), a second launch's arguments, events to the page and the orderly quit.

#include "platform/gui/gui_internal.h"

#include "permissions.h"
#include "util/encoding.h"
#include "util/log.h"

#include <openssl/rand.h>

#include <cstdio>

namespace quorvik::gui {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::app"); }

// How long Quit waits for the orderly stop before the process ends regardless.
constexpr guint QUIT_GRACE_SECONDS = 30;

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
        // Cleared under the lock that found the queue empty, so a later post_to_main sees false
        // and schedules a new drain; an item cannot be left behind.
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      // Taken out under the lock but run without it, so a task may itself call post_to_main; what
      // it adds is run by this same loop.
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
      // The task may run after this call has returned, so it owns its strings; event is only a
      // view.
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

// stop is taken by value so that it lives in the coroutine frame for as long as the task runs.
Task<void> run_orderly_stop(std::function<Task<void>()> stop, GuiApp::Impl* app) {
  try {
    if (stop) co_await stop();
  } catch (const std::exception& e) {
    logger()->error("Orderly stop failed: {}", e.what());
  }
  // Posted after a caught failure too, so that quitting need not wait for the grace timer.
  post_to_main([app] { app->finish_quit(); });
}

void on_startup(GApplication* application, gpointer data) {
  auto* app = static_cast<GuiApp::Impl*>(data);
  // Set only here, and GApplication emits startup only in the primary instance; run() relies on
  // this to recognise a launch that handed over to another process.
  app->application = GTK_APPLICATION(application);
  // The hidden window keeps no application alive by itself; the tray does.
  g_application_hold(application);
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
          if (!r) {
            std::fprintf(stderr, "%s\n", r.error().full_text().c_str());
            std::fflush(stderr);
            std::fflush(stdout);
            std::_Exit(1);
          }
        }
        // Set before the held links go out, since deliver_deep_links would otherwise put them back
        // in pending_deep_links. Listeners that the set-up hook subscribed are in place by now.
        app->setup_done = true;
        auto held = std::move(app->pending_deep_links);
        app->pending_deep_links.clear();
        if (!held.empty()) app->deliver_deep_links(std::move(held));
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
  // False for this process's own start, which without a link falls through both branches and
  // leaves the window as it is.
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
    // Only the caller that turns the flag on adds an idle source: three posts in a row before the
    // loop turns make three items and one drain.
    if (!q.scheduled) q.scheduled = schedule = true;
  }
  // The set-up's idle source has G_PRIORITY_HIGH, so it goes ahead of a drain waiting beside it.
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
  // Links can arrive before the set-up has run; they keep their order here until on_startup's idle
  // step passes them on.
  if (!setup_done) {
    for (auto& u : urls) pending_deep_links.push_back(std::move(u));
    return;
  }
  for (auto& u : urls) gui::logger()->info("Deep link received: {}", gui::without_query(u));
  // The links of one call travel as one JSON array, so two links give each listener a single text
  // with two elements.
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
  // The first call decides: after quit(0), a quit(3) returns here and the exit code stays 0.
  if (quitting.exchange(true)) return;
  exit_code = code;
  gui::post_to_main([this] {
    if (window) window->hide();
    // The timer starts before the stop is spawned. Whichever ends first calls finish_quit, so a
    // stop that hangs delays the exit by about 30 seconds.
    g_timeout_add_seconds(
        gui::QUIT_GRACE_SECONDS,
        [](gpointer d) -> gboolean {
          gui::logger()->warn("Orderly stop did not end in time; exiting");
          static_cast<GuiApp::Impl*>(d)->finish_quit();
          return G_SOURCE_REMOVE;
        },
        this);
    runtime->spawn(gui::run_orderly_stop(hooks.orderly_stop, this));
  });
}

void GuiApp::Impl::finish_quit() {
  // Makes g_application_run return in run(); before startup there is no application and this does
  // nothing.
  if (application) g_application_quit(G_APPLICATION(application));
}

void GuiApp::Impl::on_tray_item(const std::string& id) {
  // A set hook takes every item, so open and quit then do what the hook makes of them and the
  // defaults below do not run.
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
  // PageEvents and Control keep a reference to Impl, whose heap address stays the same for as long
  // as impl_ owns it.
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
  GtkApplication* application =
      gtk_application_new(i.context.package.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(application, "startup", G_CALLBACK(gui::on_startup), &i);
  g_signal_connect(application, "command-line", G_CALLBACK(gui::on_command_line), &i);
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  bool primary = i.application != nullptr;
  g_object_unref(application);
  if (!primary) return status;
  // A non-zero status from g_application_run wins; otherwise the code given to quit() counts:
  // status 0 and quit(3) return 3.
  return status != 0 ? status : i.exit_code.load();
}

}  // namespace quorvik
