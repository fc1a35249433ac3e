/*
 * Turns a non-blocking flock on the lock file into one of three outcomes, trying again only when a
 * signal interrupts the call.
 */
#include "platform/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace quorvik {

Result<std::unique_ptr<Fd>> try_lock_data_folder(const std::filesystem::path& dir) {
  const auto path = dir / DATA_LOCK_FILE;
  auto fd = std::make_unique<Fd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd->ok()) return Error("Cannot open " + path.string(), errno_error());
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    // This is a success holding a null pointer, so callers must test the pointer as well.
    if (errno == EWOULDBLOCK) return std::unique_ptr<Fd>();
    return Error("Cannot lock " + path.string(), errno_error());
  }
}

}  // namespace quorvik
