// The agent without its window: the real start-up and background tasks on a data folder,
// for the tests that kill it at random moments. Runs until SIGTERM (an orderly stop) or
// until it is killed; each SIGUSR1 starts a pass over every watched folder, as the user's
// Sync All does (a sync_folder of each in turn).
//
//   quorvik_headless_agent --data DIR [--clock-speed N]
//
// The database key is the tests' own (host "test-host", user "test-user"); a clock speed
// above 1 shortens every wait of the background tasks by that factor.

#include "commands/sync.h"
#include "db/database.h"
#include "platform/data_lock.h"
#include "shell/startup.h"
#include "util/log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace quorvik;

// Events have no page to go to here.
class NoPage final : public EventEmitter {
 public:
  void emit_json(std::string_view, std::string) noexcept override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::string data;
  double speed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--data") == 0) data = argv[i + 1];
    else if (std::strcmp(argv[i], "--clock-speed") == 0) speed = std::atof(argv[i + 1]);
  }
  if (data.empty() || !(speed > 0)) {
    std::fputs("usage: quorvik_headless_agent --data DIR [--clock-speed N]\n", stderr);
    return 2;
  }
  if (!init_logging(choose_log_filter(std::getenv(LOG_FILTER_VARIABLE)))) return 1;
  // One agent per data folder, as in the program: a start while another one still holds
  // the folder fails.
  auto lock = try_lock_data_folder(data);
  if (!lock || !*lock) {
    std::fprintf(stderr, "The data folder %s is held by another agent\n", data.c_str());
    return 1;
  }

  // The signals are taken synchronously below, never by a handler; blocked before the
  // runtime's threads start, so none of them takes one.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  sigaddset(&term, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  Runtime runtime(4, 4);
  auto app = std::make_shared<AppHandle>();
  app->runtime = &runtime;
  app->clock = speed == 1 ? system_clock() : scaled_clock(speed);
  app->events = std::make_shared<NoPage>();
  SetupOptions options;
  options.app_data_dir = data;
  options.db_key = derive_db_key_from("test-host", "test-user");
  auto state = setup(app, options);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().full_text().c_str());
    return 1;
  }
  int sig = 0;
  while (sigwait(&term, &sig) == 0 && sig == SIGUSR1)
    runtime.spawn([](AppStatePtr st, AppHandlePtr a) -> Task<void> {
      if (auto r = co_await sync_all_command(st, a); !r) std::fprintf(stderr, "%s\n", r.error().full_text().c_str());
    }(*state, app));
  runtime.block_on(stop_background_work(app, *state, std::chrono::seconds(20)));
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::_Exit(0);
}
