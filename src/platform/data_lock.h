#pragma once
// One agent per data folder: an exclusive lock on a file in the folder, held for as long
// as the returned descriptor stays open (the kernel drops it when the process ends,
// however it ends).

#include "platform/fd.h"
#include "util/result.h"

#include <filesystem>
#include <memory>

namespace quorvik {

inline constexpr const char* DATA_LOCK_FILE = "quorvik.lock";

// Takes the lock on `dir`/quorvik.lock without waiting. Answers the locked descriptor,
// nullptr when another process holds the lock, or an error when the file cannot be
// opened or locked. The descriptor is not inherited by programs the agent starts.
Result<std::unique_ptr<Fd>> try_lock_data_folder(const std::filesystem::path& dir);

}  // namespace quorvik
