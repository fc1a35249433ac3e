#pragma once
// Per-user locations (the Linux counterparts of the Windows folders the agent uses).

#include "util/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quorvik {

inline constexpr const char* APP_IDENTIFIER = "com.quorvik.desktop";

// $XDG_DATA_HOME/com.quorvik.desktop, else ~/.local/share/com.quorvik.desktop.
Result<std::filesystem::path> app_data_dir();
// Creates the folder (and missing parents) private to the user (0700).
Result<void> create_private_dir(const std::filesystem::path& dir);
// The agent's data folder, made (0700, with missing parents) or taken as the user's
// alone: one of theirs that is open to others is closed to them (0700), and the files
// directly in it are made readable and writable by them alone (0600), for they steer the
// program (the workspace's origin, a pending sign-in, keys still to import) and hold its
// records. A folder of another user, or one holding anything another user owns (put
// there while it was open, say), is refused: nothing in it can be trusted.
Result<void> make_data_dir_private(const std::filesystem::path& dir);
// Makes `dir` (its parent must exist) or accepts it when it is already a real folder of
// ours, tightening a looser mode to 0700; never follows a link planted in its place.
Result<void> ensure_private_dir_no_follow(const std::filesystem::path& dir);
// The home folder from HOME; nullopt when unset or empty.
std::optional<std::filesystem::path> home_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

}  // namespace quorvik
