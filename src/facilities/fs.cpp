/*
 * Turns each file-system call into a refusal: the arguments are read only so that the error can
 * name what was asked for, and no path reaches the operating system. register_fs_facility binds
 * every command to the same coroutine wrapper around fs_facility_call.
 */
#include "facilities/fs.h"

#include "config/command_args.h"
#include "facilities/facilities.h"

#include <fmt/format.h>

namespace quorvik {

std::string fs_scope_refusal(std::string_view path) {
  return fmt::format("Path {} is outside the file-system scope", path);
}

Result<OrderedJson> fs_facility_call(std::string_view command, const Json& args) {
  CommandArgs reader(FacilityRegistry::identifier(FS_FACILITY, command), args);
  // This command carries a handle instead of a path, so it needs its own argument and its own
  // text.
  if (command == "read_text_file_lines_next") {
    auto rid = reader.value("rid");
    if (!rid) return std::move(rid).error();
    return Error(fmt::format("File handle {} is outside the file-system scope", json_dump(*rid)));
  }
  auto path = reader.text("path");
  if (!path) return std::move(path).error();
  return Error(fs_scope_refusal(*path));
}

namespace {

Task<Result<OrderedJson>> answer_fs_call(std::string command, Json args) {
  co_return fs_facility_call(command, args);
}

}  // namespace

void register_fs_facility(FacilityRegistry& registry) {
  for (std::string_view command : FS_COMMANDS) {
    registry.add(FS_FACILITY, command,
                 [command](Json args) { return answer_fs_call(std::string(command), std::move(args)); });
  }
}

}  // namespace quorvik
