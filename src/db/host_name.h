#pragma once
// The host name the database key is derived with. The key must stay the same when the
// computer's name changes (DHCP, a rename), so it takes the name the database was
// created under, noted in a file beside it.

#include "db/database.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// The static host name (/etc/hostname), which DHCP and a transient rename leave alone;
// the running one when none is set.
std::string static_host_name();
// The static host name as `hostname_file` holds it: its first line that is neither
// empty nor a comment, trimmed; nullopt when there is none or the file cannot be read.
std::optional<std::string> read_static_host_name(const std::filesystem::path& hostname_file);

// The host names a database key can be derived with.
struct HostNames {
  std::string static_name;   // for a new database
  std::string running_name;  // for a database made before the host name was noted
};
HostNames current_host_names();

// Beside the database: the host name it was created under, so the key stays the same
// when the computer's name changes.
std::filesystem::path host_note_path(const std::filesystem::path& db_path);

// Opens the database at `path` with the key of `user` and of the host name the database
// was created under: the one noted beside it. A new database takes the static name,
// noted before the file is made; an existing one without a note opens with the running
// name, which is noted once the file has opened with it.
Result<DatabasePtr> open_database_for_host(const std::filesystem::path& path, const HostNames& hosts,
                                           std::string_view user);

}  // namespace quorvik

