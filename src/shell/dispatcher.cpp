/*
 * Turns a named call from the page into a handler run, and the handler's answer into the text sent
 * back. A call passes through in steps: read_bridge_args parses the text, dispatch_command looks
 * the name up and bundles app, state and arguments into one Call, the handler checks its arguments
 * and awaits the command itself, and bridge_reply writes the envelope. The handlers keep no state
 * of their own; what they share is reached through the two pointers in the Call. Failures travel
 * as Error values from whichever step refuses, and bridge_reply gives them all one form.
 */
#include "shell/dispatcher.h"

#include "config/command_args.h"
#include "commands/cloud_folders.h"
#include "commands/connection.h"
#include "commands/folders.h"
#include "commands/history.h"
#include "commands/preview.h"
#include "commands/profiles.h"
#include "commands/queue.h"
#include "commands/record_reader.h"
#include "commands/settings.h"
#include "commands/sync.h"
#include "commands/tally.h"
#include "api/oauth.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace quorvik {
namespace {

// Handlers take this by value, so it lives in the handler's own coroutine frame: the shared
// pointers keep app and state alive across each co_await, even if the caller lets go of them
// meanwhile.
struct Call {
  AppHandlePtr app;
  AppStatePtr state;
  CommandArgs args;
};

using Handler = Task<Result<OrderedJson>> (*)(Call);

// Reads one argument or ends the handler with the bridge's refusal.
#define ARG(var, expr)                                     \
  auto var##_read = (expr);                                \
  if (!var##_read) co_return std::move(var##_read).error(); \
  auto var = std::move(*var##_read)

// Stands in while the window layer has given no browser: the provider is still checked first.
class NoBrowser final : public BrowserOpener {
 public:
  Result<void> open(const std::string&) override { return Error("no default browser"); }
};

// The handle holds the runtime by a plain pointer that starts null, so it must be set before a
// command that uses a pool is dispatched, and the runtime must outlive the calls in flight: a live
// Call keeps the handle, not the pools.
asio::thread_pool& pool_of(const Call& c) { return c.app->runtime->blocking_pool(); }
// Calls to the gateway and the sign-in service wait on their peer: never on the blocking pool.
NetworkPool& network_of(const Call& c) { return c.app->runtime->network_pool(); }

// The pattern of the handlers below: arguments are read in the order written and the first refusal
// ends the call, so with both url and apiKey missing the page hears only of url, and the command
// has not begun.
Task<Result<OrderedJson>> h_test_connection(Call c) {
  ARG(url, c.args.text("url"));
  ARG(api_key, c.args.text("apiKey"));
  co_return co_await test_connection(c.state, std::move(url), std::move(api_key));
}
Task<Result<OrderedJson>> h_get_connection_status(Call c) { co_return co_await get_connection_status(c.state); }
Task<Result<OrderedJson>> h_disconnect_profile(Call c) {
  ARG(profile_id, c.args.text("profileId"));
  co_return co_await disconnect_profile(c.state, std::move(profile_id));
}
Task<Result<OrderedJson>> h_list_profiles(Call c) { co_return co_await list_profiles(c.state); }
Task<Result<OrderedJson>> h_add_profile(Call c) {
  ARG(display_name, c.args.text("displayName"));
  ARG(url, c.args.text("url"));
  ARG(api_key, c.args.text("apiKey"));
  co_return co_await add_profile(c.state, std::move(display_name), std::move(url), std::move(api_key));
}
Task<Result<OrderedJson>> h_switch_active_profile(Call c) {
  ARG(profile_id, c.args.text("profileId"));
  co_return co_await switch_active_profile(c.state, std::move(profile_id));
}
Task<Result<OrderedJson>> h_list_folders(Call c) {
  ARG(profile_id, c.args.opt_text("profileId"));
  co_return co_await list_folders(c.state, std::move(profile_id));
}
Task<Result<OrderedJson>> h_add_folder(Call c) {
  ARG(config, create_folder_input_arg(c.args, "config"));
  co_return co_await add_folder(c.state, std::move(config));
}
// All six arguments are read before update_folder runs, so a bad isActive at the end leaves the
// folder untouched. Each field of the update is optional; absent and null both arrive as an empty
// one, so the page cannot use null to mean something else.
Task<Result<OrderedJson>> h_update_folder(Call c) {
  ARG(folder_id, c.args.text("folderId"));
  FolderUpdate u;
  ARG(display_name, c.args.opt_text("displayName"));
  ARG(document_type, c.args.opt_text("documentType"));
  ARG(watch_mode, c.args.opt_text("watchMode"));
  ARG(threshold, c.args.opt_number("autoPostThreshold"));
  ARG(is_active, c.args.opt_boolean("isActive"));
  u.display_name = std::move(display_name);
  u.document_type = std::move(document_type);
  u.watch_mode = std::move(watch_mode);
  u.auto_post_threshold = threshold;
  u.is_active = is_active;
  co_return co_await update_folder(c.state, std::move(folder_id), std::move(u));
}
Task<Result<OrderedJson>> h_remove_folder(Call c) {
  ARG(folder_id, c.args.text("folderId"));
  ARG(clear, c.args.boolean("clearHistory"));
  co_return co_await remove_folder(c.state, c.app->events, std::move(folder_id), clear);
}
Task<Result<OrderedJson>> h_toggle_folder_active(Call c) {
  ARG(folder_id, c.args.text("folderId"));
  ARG(active, c.args.boolean("active"));
  co_return co_await toggle_folder_active(c.state, std::move(folder_id), active);
}
Task<Result<OrderedJson>> h_pick_folder(Call c) { co_return co_await pick_folder(c.app); }
Task<Result<OrderedJson>> h_detect_cloud_folders(Call) { co_return co_await detect_cloud_folders(); }
// The queue and the history are listed by the same arguments.
using PageCommand = Task<Result<OrderedJson>> (*)(AppStatePtr, std::optional<std::string>,
                                                  std::optional<std::string>, std::optional<uint32_t>,
                                                  std::optional<uint32_t>);
// The command is a template argument rather than a captured value because the table holds plain
// function pointers: each instantiation is a function of its own with the Handler signature, which
// a capturing lambda could not give.
template <PageCommand list_page>
Task<Result<OrderedJson>> h_list_page(Call c) {
  ARG(profile_id, c.args.opt_text("profileId"));
  ARG(status, c.args.opt_text("status"));
  ARG(page, c.args.opt_u32("page"));
  ARG(per_page, c.args.opt_u32("perPage"));
  co_return co_await list_page(c.state, std::move(profile_id), std::move(status), page, per_page);
}
Task<Result<OrderedJson>> h_get_queue_entry(Call c) {
  ARG(entry_id, c.args.text("entryId"));
  co_return co_await get_queue_entry(c.state, std::move(entry_id));
}
Task<Result<OrderedJson>> h_approve_entry(Call c) {
  ARG(entry_id, c.args.text("entryId"));
  ARG(overrides, c.args.opt_value("overrides"));
  co_return co_await approve_entry(std::move(entry_id), std::move(overrides));
}
Task<Result<OrderedJson>> h_bulk_approve(Call c) {
  ARG(ids, c.args.text_list("entryIds"));
  co_return co_await bulk_approve(std::move(ids));
}
Task<Result<OrderedJson>> h_reject_entry(Call c) {
  ARG(entry_id, c.args.text("entryId"));
  ARG(reason, c.args.text("reason"));
  ARG(note, c.args.opt_text("note"));
  co_return co_await reject_entry(c.state, std::move(entry_id), std::move(reason), std::move(note));
}
Task<Result<OrderedJson>> h_get_file_preview(Call c) {
  ARG(entry_id, c.args.text("entryId"));
  co_return co_await get_file_preview(c.state, pool_of(c), std::move(entry_id));
}
Task<Result<OrderedJson>> h_clear_history(Call c) {
  ARG(scope, c.args.text("scope"));
  ARG(scope_id, c.args.opt_text("scopeId"));
  co_return co_await clear_history(c.state, std::move(scope), std::move(scope_id));
}
Task<Result<OrderedJson>> h_export_history_csv(Call c) {
  ARG(profile_id, c.args.opt_text("profileId"));
  ARG(status, c.args.opt_text("status"));
  ARG(from_date, c.args.opt_text("fromDate"));
  ARG(to_date, c.args.opt_text("toDate"));
  co_return co_await export_history_csv(c.state, pool_of(c), std::move(profile_id), std::move(status),
                                        std::move(from_date), std::move(to_date));
}
Task<Result<OrderedJson>> h_get_settings(Call c) {
  ARG(profile_id, c.args.opt_text("profileId"));
  co_return co_await get_settings(c.state, std::move(profile_id));
}
Task<Result<OrderedJson>> h_update_settings(Call c) {
  ARG(updates, c.args.object("updates"));
  ARG(profile_id, c.args.opt_text("profileId"));
  co_return co_await update_settings(c.state, c.app, std::move(updates), std::move(profile_id));
}
Task<Result<OrderedJson>> h_get_sync_status(Call c) { co_return co_await get_sync_status(c.state); }
Task<Result<OrderedJson>> h_sync_all(Call c) { co_return co_await sync_all_command(c.state, c.app); }
Task<Result<OrderedJson>> h_sync_folder(Call c) {
  ARG(folder_id, c.args.text("folderId"));
  co_return co_await sync_folder_command(c.state, c.app, std::move(folder_id));
}
// There is no failure branch here, unlike the two handlers after it: whatever detection gives is
// converted and sent as a value.
Task<Result<OrderedJson>> h_tally_detect(Call c) {
  ARG(gateway_url, c.args.opt_text("gatewayUrl"));
  auto r = co_await tally_detect(network_of(c), std::move(gateway_url));
  co_return to_json(r);
}
Task<Result<OrderedJson>> h_tally_list_companies(Call c) {
  ARG(gateway_url, c.args.opt_text("gatewayUrl"));
  auto r = co_await tally_list_companies(network_of(c), std::move(gateway_url));
  if (!r) co_return std::move(r).error();
  // Made an array from the start, so an empty list answers [] and not null, which a default-made
  // JSON value would give.
  OrderedJson out = OrderedJson::array();
  for (auto& name : *r) out.push_back(std::move(name));
  co_return out;
}
Task<Result<OrderedJson>> h_tally_import(Call c) {
  ARG(request, tally_import_request_arg(c.args, "request"));
  // The repository is a member of the shared state, and c holds that state in this frame until the
  // import has ended.
  auto r = co_await tally_import(c.state->profile_repo, c.state->auth_provider, network_of(c), std::move(request));
  if (!r) co_return std::move(r).error();
  co_return to_json(*r);
}
Task<Result<OrderedJson>> h_open_oauth_browser(Call c) {
  ARG(provider, c.args.text("provider"));
  // Lives in this frame, which is enough because open_oauth_browser is called without a co_await
  // and returns before the handler ends.
  NoBrowser none;
  BrowserOpener& browser = c.app->browser ? *c.app->browser : static_cast<BrowserOpener&>(none);
  if (auto r = open_oauth_browser(provider, browser); !r) co_return std::move(r).error();
  // Success with nothing to tell: the page gets {"ok":true,"value":null}.
  co_return OrderedJson(nullptr);
}
Task<Result<OrderedJson>> h_exchange_oauth_code(Call c) {
  ARG(code, c.args.text("code"));
  auto r = co_await exchange_oauth_code(std::move(code), network_of(c));
  if (!r) co_return std::move(r).error();
  co_return to_ordered(*r);
}

#undef ARG

// Built once on the first call, which the language makes safe between threads, and constant
// afterwards, so concurrent dispatches read it without a lock. The keys are views of string
// literals and stay valid for the whole run. A new command must be entered here and in
// COMMAND_NAMES, whose size is written out as 32.
const std::map<std::string_view, Handler>& table() {
  static const std::map<std::string_view, Handler> t = {
      {"test_connection", &h_test_connection},
      {"get_connection_status", &h_get_connection_status},
      {"disconnect_profile", &h_disconnect_profile},
      {"list_profiles", &h_list_profiles},
      {"add_profile", &h_add_profile},
      {"switch_active_profile", &h_switch_active_profile},
      {"list_folders", &h_list_folders},
      {"add_folder", &h_add_folder},
      {"update_folder", &h_update_folder},
      {"remove_folder", &h_remove_folder},
      {"toggle_folder_active", &h_toggle_folder_active},
      {"pick_folder", &h_pick_folder},
      {"detect_cloud_folders", &h_detect_cloud_folders},
      {"get_queue", &h_list_page<get_queue>},
      {"get_queue_entry", &h_get_queue_entry},
      {"approve_entry", &h_approve_entry},
      {"bulk_approve", &h_bulk_approve},
      {"reject_entry", &h_reject_entry},
      {"get_file_preview", &h_get_file_preview},
      {"get_history", &h_list_page<get_history>},
      {"clear_history", &h_clear_history},
      {"export_history_csv", &h_export_history_csv},
      {"get_settings", &h_get_settings},
      {"update_settings", &h_update_settings},
      {"get_sync_status", &h_get_sync_status},
      {"sync_all", &h_sync_all},
      {"sync_folder", &h_sync_folder},
      {"tally_detect", &h_tally_detect},
      {"tally_list_companies", &h_tally_list_companies},
      {"tally_import", &h_tally_import},
      {"open_oauth_browser", &h_open_oauth_browser},
      {"exchange_oauth_code", &h_exchange_oauth_code},
  };
  return t;
}

}  // namespace

// Asks the same table dispatch_command searches, so a true answer means a handler will be found.
bool is_command(std::string_view name) { return table().count(name) > 0; }

// The command name serves the error text only and is not looked up here. Any JSON value within the
// depth limit passes, [1] as well as an object; its shape is left to the argument readers.
Result<Json> read_bridge_args(std::string_view command, std::string_view text) {
  auto args = parse_json(text);
  if (!args) return Error(fmt::format("invalid args for command `{}`: {}", command, args.error().message));
  return std::move(*args);
}

Task<Result<OrderedJson>> dispatch_command(AppHandlePtr app, AppStatePtr state, std::string name, Json args) {
  auto it = table().find(name);
  // An unknown name ends here, before its arguments are looked at.
  if (it == table().end()) co_return Error(fmt::format("Command {} not found", name));
  // Built as a named value first: GCC 12 destroys a braced temporary handed to a coroutine twice.
  Call call{std::move(app), std::move(state), CommandArgs(name, std::move(args))};
  auto task = it->second(std::move(call));
  co_return co_await std::move(task);
}

namespace {

// A record answer with one large text (an image preview's data URI) is written around
// that text's own buffer, so the reply costs no second copy of it.
std::optional<std::string> reply_around_largest_text(OrderedJson& record) {
  // 1,048,576 bytes. Below that, a second copy costs little and the plain envelope in bridge_reply
  // does the work.
  constexpr size_t LARGE = size_t{1} << 20;
  // Only the record's direct members are looked at, not texts nested deeper. The comparison is
  // strict, so of two equally long texts the first is kept.
  auto largest = record.end();
  for (auto it = record.begin(); it != record.end(); ++it)
    if (it->is_string() && it->get_ref<const std::string&>().size() >= LARGE &&
        (largest == record.end() || it->get_ref<const std::string&>().size() > largest->get_ref<const std::string&>().size()))
      largest = it;
  // Nothing has been moved yet, so the caller can still use the whole record.
  if (largest == record.end()) return std::nullopt;
  // For {"name":"a.png","uri":<large>,"size":3}, before ends up as
  // {"ok":true,"value":{"name":"a.png","uri": and after as ,"size":3}} with the text going between
  // them. Earlier members carry their comma behind them and later ones in front, so the commas
  // come out right when the large text is first, last or alone.
  std::string before = R"({"ok":true,"value":{)", after;
  // The key goes through the JSON writer too, so a quote or backslash in it is escaped.
  auto member = [](std::string& out, const auto& it) { out += json_dump(OrderedJson(it.key())) + ':'; };
  for (auto it = record.begin(); it != largest; ++it) {
    member(before, it);
    before += json_dump(*it) + ',';
  }
  member(before, largest);
  for (auto it = std::next(largest); it != record.end(); ++it) {
    after += ',';
    member(after, it);
    after += json_dump(*it);
  }
  after += "}}";
  // Takes the text out of the record, which must not be used after this.
  return wrap_json_string(std::move(largest->get_ref<std::string&>()), before, after);
}

}  // namespace

// Takes the result by value so that its texts can be moved out. The failure is built as Json,
// whose sorted keys put error before ok; the success forms put ok first, and the prefixes written
// by hand must match what the envelope at the end would produce.
std::string bridge_reply(Result<OrderedJson> result) {
  if (!result) return json_dump(Json{{"ok", false}, {"error", result.error().message}});
  if (result->is_string())
    return wrap_json_string(std::move(result->get_ref<std::string&>()), R"({"ok":true,"value":)", "}");
  if (result->is_object())
    if (auto reply = reply_around_largest_text(*result)) return std::move(*reply);
  // Reached by numbers, booleans, null, arrays and records without a large text; the record
  // attempt above leaves the value whole when it gives no reply.
  OrderedJson envelope = OrderedJson::object();
  envelope["ok"] = true;
  envelope["value"] = std::move(*result);
  return json_dump(envelope);
}

}  // namespace quorvik
