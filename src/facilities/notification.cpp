/*
 * Answers the page's notification commands and hands those that change the screen to the desktop.
 * NotificationFacility parses the arguments, keeps a bounded map of shown notifications by id, and
 * calls its notifier with a text id made from the number. GioNotifier wraps each request in a job
 * for the GLib main context, so a call succeeds once the job is handed over, not once the desktop
 * has displayed anything. The map and the id counter share one mutex, which is released before the
 * notifier is called.
 */
#include "facilities/notification.h"

#include "config/command_args.h"
#include "facilities/facilities.h"
#include "util/log.h"

#include <fmt/format.h>
#include <gio/gio.h>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::notification"); }

constexpr std::string_view GRANTED = "granted";
// The notifications remembered as active: a page that never removes any keeps the latest.
constexpr std::size_t MAX_ACTIVE = 256;

// The application's notification id of a page's notification.
std::string gio_id(std::int64_t id) { return fmt::format("page-{}", id); }

class GioNotifier : public DesktopNotifier {
 public:
  void show(const std::string& id, const std::string& title, const std::string& body) override {
    // The strings are captured by value because the job may run after the caller's references are
    // gone.
    on_main_context([id, title, body](GApplication* app) {
      GNotification* n = g_notification_new(title.c_str());
      if (!body.empty()) g_notification_set_body(n, body.c_str());
      g_application_send_notification(app, id.c_str(), n);
      // Sending does not take over the caller's reference, so it is dropped here.
      g_object_unref(n);
    });
  }
  void withdraw(const std::string& id) override {
    on_main_context([id](GApplication* app) { g_application_withdraw_notification(app, id.c_str()); });
  }

 private:
  using Job = std::function<void(GApplication*)>;

  // The application and its notification backend belong to the main context; the
  // backend also reads the service's answers there.
  static void on_main_context(Job job) {
    // GLib runs the function at once if the caller may own the context, and otherwise queues it
    // there. The job lives on the heap until the destroy callback deletes it, which happens
    // whether or not the job was carried out.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          GApplication* app = g_application_get_default();
          if (!app || !g_application_get_is_registered(app) || g_application_get_is_remote(app)) {
            logger()->warn("A notification was not shown: the application is not running");
          } else {
            (*job)(app);
          }
          return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
  }
};

// The parameters are taken by value so that the coroutine frame owns them for as long as the call
// lasts.
Task<Result<OrderedJson>> answer_notification_call(std::shared_ptr<NotificationFacility> facility, std::string command,
                                                   Json args) {
  co_return facility->call(command, args);
}

}  // namespace

std::shared_ptr<DesktopNotifier> make_desktop_notifier() { return std::make_shared<GioNotifier>(); }

NotificationFacility::NotificationFacility(std::shared_ptr<DesktopNotifier> notifier)
    : notifier_(std::move(notifier)) {}

// All three arguments are checked before any state changes, so a refused call uses up no id and
// leaves the map as it was.
Result<void> NotificationFacility::show(const std::string& identifier, const Json& options) {
  CommandArgs reader(identifier, options);
  auto title = reader.text("title");
  if (!title) return std::move(title).error();
  auto body = reader.opt_text("body");
  if (!body) return std::move(body).error();
  auto given = reader.opt_i64("id");
  if (!given) return std::move(given).error();
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = given->value_or(next_id_);
    // Keeps generated ids above every id seen so far. With next_id_ at 1, a page that gives id 10
    // moves it to 11; a later id 3 leaves it at 11. The map is ordered by id, so the trimming
    // below drops the lowest id first: with 1 to 256 held, adding 257 drops 1.
    if (id >= next_id_) next_id_ = id + 1;
    // The same id replaces the notification shown under it.
    active_[id] = Shown{*title, body->value_or("")};
    while (active_.size() > MAX_ACTIVE) active_.erase(active_.begin());
  }
  notifier_->show(gio_id(id), *title, body->value_or(""));
  return {};
}

Result<OrderedJson> NotificationFacility::call(std::string_view command, const Json& args) {
  const std::string identifier = FacilityRegistry::identifier(NOTIFICATION_FACILITY, command);
  CommandArgs reader(identifier, args);
  if (command == "is_permission_granted") return OrderedJson(true);
  if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
    return OrderedJson(GRANTED);
  if (command == "notify" || command == "show") {
    auto options = reader.object("options");
    if (!options) return std::move(options).error();
    if (auto shown = show(identifier, *options); !shown) return std::move(shown).error();
    return OrderedJson(nullptr);
  }
  if (command == "batch") {
    auto list = reader.object_list("notifications");
    if (!list) return std::move(list).error();
    // Stops at the first entry that is refused; the ones before it have already been shown.
    for (const auto& options : *list)
      if (auto shown = show(identifier, options); !shown) return std::move(shown).error();
    return OrderedJson(nullptr);
  }
  if (command == "get_active") {
    OrderedJson out = OrderedJson::array();
    std::lock_guard lock(mutex_);
    // Entries leave this map only through remove_active or the size cap, and they come out in
    // ascending id order.
    for (const auto& [id, shown] : active_) {
      OrderedJson item = OrderedJson::object();
      item["id"] = id;
      item["title"] = shown.title;
      item["body"] = shown.body;
      out.push_back(std::move(item));
    }
    return out;
  }
  if (command == "remove_active" || command == "cancel") {
    auto ids = reader.i64_list("notifications");
    if (!ids) return std::move(ids).error();
    // Nothing is pending, so a cancel withdraws nothing.
    if (command == "cancel") return OrderedJson(nullptr);
    for (std::int64_t id : *ids) {
      bool known;
      {
        std::lock_guard lock(mutex_);
        known = active_.erase(id) > 0;
      }
      // An id that is not in the map is skipped without an error, so removing the same one twice
      // is harmless.
      if (known) notifier_->withdraw(gio_id(id));
    }
    return OrderedJson(nullptr);
  }
  if (command == "get_pending" || command == "list_channels") return OrderedJson::array();
  if (command == "create_channel" || command == "delete_channel")
    return Error("Notification channels are not supported on this desktop");
  if (command == "register_action_types" || command == "register_listener")
    return Error("Notification actions are not supported on this desktop");
  return Error(fmt::format("Command {} not available in this program", identifier));
}

void register_notification_facility(FacilityRegistry& registry, std::shared_ptr<NotificationFacility> facility) {
  for (std::string_view command : NOTIFICATION_COMMANDS) {
    registry.add(NOTIFICATION_FACILITY, command, [facility, command](Json args) {
      return answer_notification_call(facility, std::string(command), std::move(args));
    });
  }
}

}  // namespace quorvik
