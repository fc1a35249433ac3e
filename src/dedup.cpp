#include "dedup.h"

#include "platform/fd.h"
#include "util/encoding.h"
#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::dedup"); }

Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

}  // namespace

Result<std::string> hash_fd(int fd, const HashBlockSink& sink) {
  // One block per blocking-pool thread, kept for its life: no allocation per file.
  thread_local const std::unique_ptr<unsigned char[]> block(new unsigned char[HASH_BLOCK_BYTES]);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;
  for (;;) {
    const ssize_t n = read_some(fd, block.get(), HASH_BLOCK_BYTES);
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    const std::span<const unsigned char> bytes(block.get(), static_cast<size_t>(n));
    digest.update(bytes);
    if (sink) {
      if (auto r = sink(bytes); !r) return std::move(r).error();
    }
  }
  return hex_lower(digest.finish());
}

Result<std::string> hash_file_blocking(const std::filesystem::path& path) {
  // A link in a watched folder is the document it names; anything but a regular file (a
  // FIFO swapped in after admission) is refused at once rather than waited on.
  auto fd = open_regular_file(path.c_str(), Links::Follow);
  if (!fd) return Error(fmt::format("Failed to open file for hashing: {}", path.string()), std::move(fd).error());
  auto hex = hash_fd(fd->get());
  if (hex) logger()->debug("SHA-256 hash for {}: {}", path.string(), *hex);
  return hex;
}

Task<Result<std::string>> hash_file(asio::thread_pool& pool, std::filesystem::path path) {
  auto job = [path = std::move(path)] { return hash_file_blocking(path); };
  auto r = co_await run_blocking(pool, std::move(job));
  co_return r;
}

Task<bool> is_duplicate(DatabasePtr db, std::string fingerprint) {
  std::optional<Error> failure;
  int64_t count = 0;
  {
    auto lock = co_await db->lock_to_read();
    // An 'error' row whose upload went out (its reply was lost) counts as seen too: the
    // service may hold the document, and only the user may send it again.
    auto stmt = lock->prepare(
        "SELECT COUNT(*) FROM sync_history WHERE file_hash = ?1 AND (status != 'error' OR uploaded_at IS NOT NULL)");
    if (!stmt) {
      failure = stmt.error();
    } else {
      stmt->bind(1, fingerprint);
      auto row = stmt->step();
      if (!row) failure = row.error();
      else if (!*row) failure = Error("Query returned no rows");
      else if (auto v = stmt->int64(0); !v) failure = v.error();
      else count = *v;
    }
  }
  if (failure) {
    logger()->warn("Dedup check query failed (treating as not duplicate): {}", *failure);
    co_return false;
  }
  co_return count > 0;
}

}  // namespace quorvik
