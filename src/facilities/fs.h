#pragma once
// The page's file-system access. Its scope, the paths a page may touch, is empty in this
// program: no path is allowed and none is denied. So every call is refused before any
// file is looked at: the refusal is the same whether the path exists or not, and nothing
// is read, listed, created or even looked up.

#include "util/json.h"
#include "util/result.h"

#include <string>
#include <string_view>

namespace quorvik {

class FacilityRegistry;

inline constexpr std::string_view FS_FACILITY = "fs";

// The file-system commands the start page is granted.
inline constexpr std::string_view FS_COMMANDS[] = {
    "exists", "mkdir", "read", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
    "read_text_file_lines_next"};

// "Path {} is outside the file-system scope".
std::string fs_scope_refusal(std::string_view path);

// Answers one file-system command: a call with a path is refused with fs_scope_refusal;
// the next lines of a reader ("rid"), which only an allowed read could have opened, are
// refused for that handle. Arguments are read first, with the bridge's own texts.
Result<OrderedJson> fs_facility_call(std::string_view command, const Json& args);

// Serves "plugin:fs|…" for every command of FS_COMMANDS. The calls touch no file, so
// they answer on the runtime without the blocking pool.
void register_fs_facility(FacilityRegistry& registry);

}  // namespace quorvik
