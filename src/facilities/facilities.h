#pragma once
// The facility table of the command bridge. A page calls a facility command by the
// identifier "plugin:" + facility + "|" + command (for example "plugin:store|get") with
// one JSON value of arguments. Facility modules (the key-value store, the updater, ...)
// register a handler per identifier here; the bridge looks the identifier up only after
// the grant check has let the call through.
//
// No GTK in this header: facility modules live in the core and register themselves from
// main through a function of their own, e.g.
//     void register_store_facility(FacilityRegistry&, std::filesystem::path data_dir);
//
// A handler runs as a task on the asynchronous runtime (never on the GTK main thread)
// and answers a JSON value (null for nothing) or an error whose message the page's call
// fails with. The bridge carries the answer back to the page on the main thread, its
// keys in the order the answer holds them.

#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quorvik {

inline constexpr std::string_view FACILITY_PREFIX = "plugin:";

using FacilityHandler = std::function<Task<Result<OrderedJson>>(Json args)>;

class FacilityRegistry {
 public:
  static std::string identifier(std::string_view facility, std::string_view command) {
    std::string id(FACILITY_PREFIX);
    id.append(facility).append("|").append(command);
    return id;
  }

  // A second handler for the same identifier replaces the first.
  void add(std::string identifier, FacilityHandler handler) {
    handlers_.insert_or_assign(std::move(identifier), std::move(handler));
  }
  void add(std::string_view facility, std::string_view command, FacilityHandler handler) {
    add(identifier(facility, command), std::move(handler));
  }

  // nullptr when no facility serves the identifier.
  const FacilityHandler* find(std::string_view identifier) const {
    auto it = handlers_.find(identifier);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, FacilityHandler, std::less<>> handlers_;
};

// A facility module's own call: one command with its arguments, blocking (files, the
// network), answering a JSON value (a record keeps its key order) or an error.
using BlockingFacilityCall = std::function<Result<OrderedJson>(std::string_view command, const Json& args)>;

namespace facility_detail {

template <class Pool>
Task<Result<OrderedJson>> run_blocking_call(BlockingFacilityCall call, Pool* pool, std::string command, Json args) {
  // A named job, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  auto job = [call = std::move(call), command = std::move(command), args = std::move(args)] {
    return call(command, args);
  };
  co_return co_await run_blocking(*pool, std::move(job));
}

}  // namespace facility_detail

// Serves each of `commands` of `facility` from `call`, every call on `pool` (the
// blocking pool, or the network pool for calls that wait on a peer).
template <class Pool>
void add_blocking_facility(FacilityRegistry& registry, std::string_view facility,
                           std::initializer_list<std::string_view> commands, BlockingFacilityCall call, Pool& pool) {
  for (std::string_view command : commands) {
    registry.add(facility, command, [call, pool = &pool, command = std::string(command)](Json args) {
      return facility_detail::run_blocking_call(call, pool, command, std::move(args));
    });
  }
}

}  // namespace quorvik
