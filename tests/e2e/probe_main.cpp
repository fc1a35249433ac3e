// The window layer with a stand-in program behind it, for the end-to-end test of what
// the real program cannot show yet on its own: a command that answers, events to the
// workspace page in order, the start page's refusals and the facilities its own start
// page does not call. The facilities and the saved-address rule are the real ones.

#include "config/app_config.h"
#include "facilities/facility_set.h"
#include "facilities/store.h"
#include "gui/embedded_assets.h"
#include "gui/gui_app.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "util/log.h"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace quorvik;

// Answers every other command with a record of its name and arguments, so the page sees its
// own data come back through the bridge, "echo" before "args" as a record declares them.
// "probe_long_text" answers its `unit` said `repeat` times, after `delayMs` by the
// application's clock: a text long enough for the window to hand it over in parts, from a
// command that may take a while, as an export does.
Task<Result<OrderedJson>> echo_command(std::shared_ptr<Clock> clock, std::string name, Json args) {
  if (name == "probe_long_text") {
    const std::string unit = args.value("unit", std::string());
    const size_t repeat = args.value("repeat", size_t{0});
    co_await clock->sleep(std::chrono::milliseconds(args.value("delayMs", 0)));
    std::string text;
    text.reserve(unit.size() * repeat);
    for (size_t i = 0; i < repeat; ++i) text += unit;
    co_return OrderedJson(std::move(text));
  }
  OrderedJson answer = OrderedJson::object();
  answer["echo"] = std::move(name);
  answer["args"] = std::move(args);
  co_return answer;
}

// A deep link makes a burst of events from a runtime thread; the page must see them
// all, in order, with payloads that would break any script they were spliced into.
Task<void> emit_burst(std::shared_ptr<EventEmitter> events, std::string links) {
  for (int i = 0; i < 20; ++i) {
    events->emit("probe-event", Json{{"n", i}, {"links", Json::parse(links)},
                                     {"tricky", "</script><script>alert(1)</script>\"'`${x}\\\u2028"}});
  }
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  init_logging(choose_log_filter(std::getenv(LOG_FILTER_VARIABLE)));
  auto context = build_app_context(embedded_start_page(), embedded_tray_image(), embedded_web_extension());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 101;
  }
  GuiHooks hooks;
  if (auto dir = app_data_dir()) {
    auto saved = std::make_shared<SavedServerUrl>(*dir);
    hooks.saved_server_url = [saved] { return saved->get(); };
  }
  // The application's clock, sped up QUORVIK_PROBE_CLOCK_FACTOR times where that is set,
  // so the window's waits of a minute pass in seconds.
  auto clock = system_clock();
  if (const char* factor = std::getenv("QUORVIK_PROBE_CLOCK_FACTOR")) clock = scaled_clock(std::atof(factor));
  hooks.dispatch = [clock](std::string name, Json args) { return echo_command(clock, std::move(name), std::move(args)); };
  hooks.setup = [](const AppHandlePtr& app, const DeepLinkSubscription& listen_deep_links) -> Result<void> {
    listen_deep_links([app](const std::string& payload) { app->runtime->spawn(emit_burst(app->events, payload)); });
    return ok_result();
  };
  GuiApp gui(*context, std::move(hooks));
  gui.app_handle()->clock = clock;
  register_start_page_facilities(gui.facilities(), *context, *gui.app_handle()->runtime,
                                 gui.app_handle()->control.get());
  int code = gui.run(argc, argv);
  std::fflush(stdout);
  std::_Exit(code);
}
