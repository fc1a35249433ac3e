#pragma once
// Desktop notifications for the page, shown through the desktop's notification service.
// The desktop asks no permission of its own, so every permission query answers
// "granted". Notifications show at once: none is ever scheduled or pending. Channels,
// action types and listeners belong to other platforms and are refused.

#include "util/json.h"
#include "util/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvik {

class FacilityRegistry;

inline constexpr std::string_view NOTIFICATION_FACILITY = "notification";

// The notification commands the start page is granted.
inline constexpr std::string_view NOTIFICATION_COMMANDS[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
    "register_action_types", "register_listener", "remove_active", "request_permission", "show"};

// Where notifications go; `id` names one so it can be replaced or withdrawn.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual void show(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual void withdraw(const std::string& id) = 0;
};

// The desktop's notification service through GIO's GNotification on the running
// application (its desktop entry names the sender). Calls may come from any thread:
// each is carried to the main context, where the application lives.
std::shared_ptr<DesktopNotifier> make_desktop_notifier();

// The commands, each with one JSON object of arguments:
//   notify / show {options: {title, body?, id?}}  shows one; without an id it gets one
//   batch {notifications: [options…]}             shows each
//   get_active                                     [{id, title, body}] shown, not removed
//   remove_active {notifications: [id…]}           withdraws those
//   get_pending → [], cancel {notifications} → null  nothing is ever pending
//   is_permission_granted → true; request_permission, permission_state,
//   check_permissions → "granted"; list_channels → []
class NotificationFacility {
 public:
  explicit NotificationFacility(std::shared_ptr<DesktopNotifier> notifier);
  Result<OrderedJson> call(std::string_view command, const Json& args);

 private:
  struct Shown {
    std::string title, body;
  };
  Result<void> show(const std::string& identifier, const Json& options);

  std::shared_ptr<DesktopNotifier> notifier_;
  std::mutex mutex_;
  std::map<std::int64_t, Shown> active_;
  std::int64_t next_id_ = 1;
};

// Serves "plugin:notification|…" for every command of NOTIFICATION_COMMANDS. Nothing
// blocks (the notifier only posts to the main context), so calls answer on the runtime.
void register_notification_facility(FacilityRegistry& registry, std::shared_ptr<NotificationFacility> facility);

}  // namespace quorvik
