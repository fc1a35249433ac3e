// The program: logging, the compiled-in configuration (built on a thread with a large
// stack), the window layer with its facilities, and the event loop on the main thread.

#include "config/app_config.h"
#include "shell/dispatcher.h"
#include "facilities/facility_set.h"
#include "facilities/store.h"
#include "facilities/updater.h"
#include "gui/embedded_assets.h"
#include "gui/gui_app.h"
#include "platform/paths.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "util/log.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <optional>

namespace {

using namespace quorvik;

constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<Result<AppContext>> result;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(build_app_context(embedded_start_page(), embedded_tray_image(), embedded_web_extension()));
    if (!job->result->ok()) job->failed = true;
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Runs the configuration builder on its own thread with an 8 MiB stack and waits for it.
std::optional<AppContext> build_context_on_large_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::fprintf(stderr, "Creating the application context failed%s%s\n", job.result ? ": " : "",
                 job.result ? job.result->error().full_text().c_str() : "");
    return std::nullopt;
  }
  return std::move(*job.result).value();
}

// The agent behind the window: built by the set-up, reached by the tray and by Quit.
struct Agent {
  AppHandlePtr app;
  AppStatePtr state;
  // The database, opened (key derivation, schema) while the window layer builds.
  std::future<Result<PreparedDatabase>> database;
};

// How long Quit lets a file in progress finish.
constexpr std::chrono::seconds FILE_IN_PROGRESS_WAIT{20};

Task<void> stop_agent(std::shared_ptr<Agent> agent) {
  if (!agent->state) co_return;
  co_await stop_background_work(agent->app, agent->state, FILE_IN_PROGRESS_WAIT);
}

// A command from the workspace page; the answer goes to the bridge as it is.
Task<Result<OrderedJson>> dispatch_for_page(std::shared_ptr<Agent> agent, std::string name, Json args) {
  if (!agent->state) co_return Error(fmt::format("Command {} not found", name));
  co_return co_await dispatch_command(agent->app, agent->state, std::move(name), std::move(args));
}

void connect_agent(GuiHooks& hooks, std::shared_ptr<Agent> agent) {
  hooks.begin_setup = [agent](const AppHandlePtr& app) {
    agent->database = std::async(std::launch::async, [app] { return prepare_database(app, SetupOptions{}); });
  };
  hooks.setup = [agent](const AppHandlePtr& app, const DeepLinkSubscription& listen_deep_links) -> Result<void> {
    agent->app = app;
    SetupOptions options;
    if (agent->database.valid()) options.prepared_database = [agent] { return agent->database.get(); };
    // The tray icon and its menu already exist; the menu reaches the agent through
    // tray_menu below.
    options.setup_tray = [](const AppStatePtr&) -> Result<void> {
      get_logger("quorvik_desktop_lib::tray")->info("System tray initialized");
      return ok_result();
    };
    options.listen_deep_links = [listen = listen_deep_links, app](const AppStatePtr&) {
      listen([app](const std::string& payload) { handle_deep_link_event(app, payload); });
    };
    auto state = setup(app, std::move(options));
    if (!state) return std::move(state).error();
    agent->state = *state;
    return ok_result();
  };
  hooks.likely_cause = [](const Error& failure) -> std::optional<std::string> {
    auto dir = app_data_dir();
    return dir ? likely_cause_of_failed_start(failure, *dir) : std::nullopt;
  };
  hooks.tray_menu = [agent](const std::string& id) {
    if (agent->state) handle_tray_menu_event(agent->app, agent->state, id);
  };
  hooks.orderly_stop = [agent]() { return stop_agent(agent); };
  hooks.dispatch = [agent](std::string name, Json args) {
    return dispatch_for_page(agent, std::move(name), std::move(args));
  };
}

constexpr const char* USAGE = R"(Usage: quorvik-desktop [LINK]

The desktop agent of the Quorvik cloud accounting service. It runs in the background
with a tray icon; where the desktop shows no tray icons, its window opens at start.
Started again while it runs, it shows the running agent's window; a quorvik-desktop://
link given as LINK is handed to the running agent.

  -h, --help     show this help and exit
  -V, --version  show the version and exit
)";

// --help and --version answer without starting anything, and an unknown option is
// refused with the usage (exit code 2); nullopt means go on.
std::optional<int> answer_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("%.*s %.*s\n", static_cast<int>(APP_NAME.size()), APP_NAME.data(), static_cast<int>(APP_VERSION.size()),
                  APP_VERSION.data());
      return 0;
    }
    if (arg.starts_with('-')) {
      std::fprintf(stderr, "quorvik-desktop: unknown option %s\n\n%s", argv[i], USAGE);
      return 2;
    }
  }
  return std::nullopt;
}

// An update the updater installed runs however the program is started (the menu entry,
// quorvik-desktop on the PATH): this older copy hands over to it before doing anything,
// with the same arguments, once the update's bytes have matched the signature they were
// installed with and it has itself reported a newer version. Should the update be refused
// or not start, this version runs.
void hand_over_to_installed_update(char** argv) {
  auto root = default_install_root();
  if (!root) return;
  auto found = newer_installed_program(*root, UPDATER_PUBKEY, APP_VERSION, "/proc/self/exe");
  if (!found) {
    std::fprintf(stderr, "Quorvik Desktop %.*s: %s; this version runs instead\n", static_cast<int>(APP_VERSION.size()),
                 APP_VERSION.data(), found.error().full_text().c_str());
    return;
  }
  if (!*found) return;
  std::string file = (*found)->string();
  std::fprintf(stderr, "Quorvik Desktop %.*s: starting the installed update %s\n", static_cast<int>(APP_VERSION.size()),
               APP_VERSION.data(), file.c_str());
  std::fflush(stderr);
  char* own_name = argv[0];
  argv[0] = file.data();
  ::execv(file.c_str(), argv);
  argv[0] = own_name;
  std::fprintf(stderr, "The installed update %s could not be started (%s); this version runs instead\n", file.c_str(),
               std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  hand_over_to_installed_update(argv);
  if (auto code = answer_options(argc, argv)) return *code;
  if (!init_logging(choose_log_filter(std::getenv(LOG_FILTER_VARIABLE)))) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  auto log = get_logger("quorvik_desktop");
  log->info("Quorvik Desktop starting...");

  auto context = build_context_on_large_stack();
  if (!context) {
    std::fflush(stdout);
    std::_Exit(101);
  }

  GuiHooks hooks;
  if (auto dir = app_data_dir()) {
    auto saved = std::make_shared<SavedServerUrl>(*dir);
    hooks.saved_server_url = [saved] { return saved->get(); };
  }

  connect_agent(hooks, std::make_shared<Agent>());

  try {
    GuiApp gui(*context, std::move(hooks));
    register_start_page_facilities(gui.facilities(), *context, *gui.app_handle()->runtime,
                                   gui.app_handle()->control.get());
    const int code = gui.run(argc, argv);
    // Tasks, watchers and the database end with the process, before the window layer is
    // taken down: that would wait for the runtime's threads, and a file still being hashed
    // or a call that does not look at the stop would hold the exit.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::_Exit(code);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Quorvik Desktop: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
}
