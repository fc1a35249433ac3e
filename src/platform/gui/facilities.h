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

}  // namespace quorvik
