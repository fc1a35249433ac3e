#include "pipeline/dedup.h"

#include "db/history_repository.h"
#include "util/utf8.h"

#include "platform/fd.h"
#include "util/encoding.h"
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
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

std::optional<int64_t> file_modified_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Task<bool> is_duplicate(DatabasePtr db, std::string fingerprint, std::optional<FoundAt> at, Seen seen) {
  std::optional<Error> failure;
  int64_t count = 0;
  // A "reply lost" row counts as seen for its own file only: passes and restarts leave it
  // be, but the same bytes added again (another name, or saved anew) are the user's
  // deliberate second try, sent flagged as a possible duplicate. An archive's entry is
  // unpacked to a new path at every pass: its own file is its name in its archive as the
  // row saw it, and an entry refused for its size stays refused there too.
  const std::string sql = fmt::format(
      "SELECT COUNT(*) FROM sync_history WHERE file_hash = ?1{0} AND (status != 'error' OR ({1} AND (?2 IS NULL OR "
      "((file_path = ?2 OR file_path = ?3) AND (file_modified_ns IS NULL OR ?4 IS NULL OR ?4 <= "
      "file_modified_ns)))) OR (status = 'error' AND ({1} OR error_code = {2}) AND archive_path = ?5 AND "
      "archive_entry_name = ?6 AND archive_size_bytes = ?7 AND (archive_modified_ns IS NULL OR ?8 IS NULL OR ?8 <= "
      "archive_modified_ns)))",
      seen == Seen::Settled ? " AND status != 'pending'" : "", REPLY_LOST_ROW, REFUSED_FOR_SIZE_CODE);
  std::optional<std::string> path, normal_path, archive_path, entry_name;
  std::optional<int64_t> modified, archive_size, archive_modified;
  if (at) {
    path = lossy_utf8(at->file_path.native());
    normal_path = lossy_utf8(at->file_path.lexically_normal().native());
    modified = at->modified_ns;
    if (const auto& a = at->in_archive) {
      archive_path = archive_path_text(a->archive_path);
      entry_name = a->entry_name;
      archive_size = a->archive_size;
      archive_modified = a->archive_modified_ns;
    }
  }
  {
    auto lock = co_await db->lock_to_read();
    auto stmt = lock->prepare(sql);
    if (!stmt) {
      failure = stmt.error();
    } else {
      stmt->bind(1, fingerprint).bind(2, path).bind(3, normal_path).bind(4, modified).bind(5, archive_path);
      stmt->bind(6, entry_name).bind(7, archive_size).bind(8, archive_modified);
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
