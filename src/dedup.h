#pragma once
// A file's identity in the pipeline: the SHA-256 of its bytes as 64 lower-case hex
// digits, and whether the history already holds it.

#include "db/database.h"
#include "platform/runtime.h"
#include "util/result.h"

#include <filesystem>
#include <string>

namespace quorvik {

inline constexpr size_t HASH_BUFFER_BYTES = 8192;

// Streams the file through SHA-256 in 8 KiB pieces on the blocking pool; the calling
// task never blocks a worker. Errors: "Failed to open file for hashing: {path}" (the
// open's error as cause), or a read's own error.
Task<Result<std::string>> hash_file(asio::thread_pool& pool, std::filesystem::path path);

// The same, on the calling thread.
Result<std::string> hash_file_blocking(const std::filesystem::path& path);

// True when a history row with this fingerprint has any status but 'error'. A failed
// query is logged and answers false, so a broken history never stops files.
Task<bool> is_duplicate(DatabasePtr db, std::string fingerprint);

}  // namespace quorvik
