#pragma once
// The spool: private copies of parked files. What waits in the offline queue is the copy
// of the bytes that were fingerprinted, never a path the user can rewrite (a scanner's
// fixed "scan.pdf") or that goes away (a file unpacked from an archive). Layout:
// <app data dir>/spool/<uuid>/<file name as text>, folders 0700, files 0600. A copy lives
// as long as the queue row that names it. The functions take the folder, so the same
// layout serves other private copies (documents taken from archives).

#include "platform/disk_space.h"
#include "platform/fd.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace quorvik {

// <app data dir>/spool, where the program's own queue keeps its copies.
Result<std::filesystem::path> default_spool_dir();
inline constexpr const char* SPOOL_CHANGED_MESSAGE = "File changed before it could be parked";
inline constexpr const char* SPOOL_NO_SPACE_MESSAGE =
    "Not enough free disk space to keep this file until the service can be reached";
// What a copy must leave free, so that the database can still record what became of it.
inline constexpr uint64_t SPOOL_SPACE_RESERVE = DISK_HEADROOM_BYTES;

// Copies `file` into a new spool slot, hashing the bytes as they are written, and gives
// the copy's path once it is on disk. The copy is named by the file's name as text (bytes
// that are not UTF-8 read lossily), so the queue row names it exactly. When the copy's
// digest is not `expected_hash` the slot is removed and the error is
// SPOOL_CHANGED_MESSAGE (also when the file grew past the size it had when opened). The
// copy's size is reserved (a DiskReservation, shared with the program's other writers)
// before its first byte; one that would not leave SPOOL_SPACE_RESERVE free on the spool's
// file system (`room` tells its free space), or that runs out of space on the way, is
// SPOOL_NO_SPACE_MESSAGE with the sizes as the cause; other
// failures are "Failed to spool file" with the cause.
Result<std::filesystem::path> spool_file(const std::filesystem::path& spool, const std::filesystem::path& file,
                                         std::string_view expected_hash, const FreeSpaceProbe& room = disk_free_space);
// Moves `file`, a private file of the program's own (never a user's), into a new slot
// under the same name without copying its bytes; where the slot lies on another file
// system it is copied as spool_file does. Gives the new path once the file is on disk.
Result<std::filesystem::path> move_into_spool(const std::filesystem::path& spool, const std::filesystem::path& file,
                                              std::string_view expected_hash);
// Moves `file`, a private file of the program's own, into a new slot of `spool`, which
// must already be a private folder, without copying or flushing it: for a batch that the
// caller makes durable with one flush of the file system for all of its files. Fails
// (another file system included) with the file left where it was.
Result<std::filesystem::path> move_into_new_slot(const std::filesystem::path& spool, const std::filesystem::path& file);
// True when `path` names a file slot of the spool folder `spool` (lexically).
bool is_spool_path(const std::filesystem::path& spool, const std::filesystem::path& path);
// Removes a spooled file and its slot. A path outside the spool is refused, so a queue
// row that names a user's own file can never delete it; a file already gone is fine.
Result<void> remove_spool_file(const std::filesystem::path& spool, const std::filesystem::path& path);

// Removes every slot of the spool folder `dir` that holds no file of `kept` (paths as the
// queue stores them), and gives how many went. Run at start-up, before anything can
// spool a new copy: rows deleted with their folder or profile leave their copies behind.
size_t remove_unlisted_spool_files(const std::filesystem::path& dir, const std::set<std::string>& kept);

}  // namespace quorvik
