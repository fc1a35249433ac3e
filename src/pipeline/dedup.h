#pragma once
// A file's identity in the pipeline: the SHA-256 of its bytes as 64 lower-case hex
// digits, and whether the history already holds it.

#include "db/database.h"
#include "db/history_repository.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace quorvik {

// 128 KiB reads: 8,192 system calls per GiB, and a block that stays in the core's L2
// cache between the copy out of the page cache and the digest (1 MiB blocks spill it and
// hash at 0.55-0.65 of the in-memory rate on a 512 KiB-L2 core; 128 KiB reaches
// 0.85-0.95). The file is read, never mapped: a mapped file that another program
// truncates kills the reader with SIGBUS.
inline constexpr size_t HASH_BLOCK_BYTES = size_t{1} << 17;

// Takes each block as it is read; a failure ends the read with that error.
using HashBlockSink = std::function<Result<void>(std::span<const unsigned char>)>;

// Reads `fd` from where it stands to its end in HASH_BLOCK_BYTES blocks, through SHA-256
// and, when given, through `sink` (a copy that must hold exactly the hashed bytes).
// Gives the 64 lower-case hex digits, or the read's own error ("{strerror} (os error N)")
// or the sink's. Blocking; the caller owns and closes `fd`.
Result<std::string> hash_fd(int fd, const HashBlockSink& sink = {});

// Streams the file through hash_fd on the blocking pool; the calling task never blocks
// a worker. Errors: "Failed to open file for hashing: {path}" (the open's error as
// cause, NOT_REGULAR_FILE_MESSAGE for anything but a regular file), or a read's own error.
Task<Result<std::string>> hash_file(asio::thread_pool& pool, std::filesystem::path path);

// The same, on the calling thread.
Result<std::string> hash_file_blocking(const std::filesystem::path& path);

// Where a file with a fingerprint was found: its path and modification time, and for a
// document unpacked from an archive, the archive and its name in it.
struct FoundAt {
  std::filesystem::path file_path;
  std::optional<int64_t> modified_ns;  // nanoseconds since the epoch; nullopt when unknown
  std::optional<ArchiveEntryOrigin> in_archive = std::nullopt;
};

// The file's modification time in nanoseconds since the epoch; nullopt when it cannot be read.
std::optional<int64_t> file_modified_ns(const std::filesystem::path& path);

// True when a history row with this fingerprint has any status but 'error', or is a
// "reply lost" row (REPLY_LOST_ROW: the service may hold it) for this very file: its own
// path, not saved anew since (a row from before modification times were kept matches its
// path alone). An archive's entry is this very file when it has the same name in the same
// archive, not saved anew (same size, not newer); its row also stays when the service
// refused it for its size. Without `at`, every "reply lost" row counts. A failed query is
// logged and answers false, so a broken history never stops files.
// `Seen::Settled` leaves 'pending' rows out: one of those may be the file another pass
// is still taking, which can yet end without the document sent.
enum class Seen { Any, Settled };
Task<bool> is_duplicate(DatabasePtr db, std::string fingerprint, std::optional<FoundAt> at = std::nullopt,
                        Seen seen = Seen::Any);

}  // namespace quorvik
