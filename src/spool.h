#pragma once
// The spool: private copies of files that must outlive the folder they came from (a file
// unpacked from an archive and parked in the offline queue; the extraction folder goes
// when the archive step ends). Layout: <app data dir>/spool/<uuid>/<file name>, folders
// 0700, files 0600. A copy lives as long as the queue row that names it.

#include "util/result.h"

#include <filesystem>
#include <set>
#include <string>

namespace quorvik {

Result<std::filesystem::path> spool_dir();
// Copies `file` into a new spool slot under its own name and gives the new path.
Result<std::filesystem::path> spool_archive_file(const std::filesystem::path& file);
// True when `path` names a file slot of the spool (lexically).
bool is_spool_path(const std::filesystem::path& path);
// Removes a spooled file and its slot. A path outside the spool is refused, so a queue
// row that names a user's own file can never delete it; a file already gone is fine.
Result<void> remove_spool_file(const std::filesystem::path& path);

// Removes every slot of the spool folder `dir` that holds no file of `kept` (paths as the
// queue stores them), and gives how many went. Run at start-up, before anything can
// spool a new copy: rows deleted with their folder or profile leave their copies behind.
size_t remove_unlisted_spool_files(const std::filesystem::path& dir, const std::set<std::string>& kept);

}  // namespace quorvik
