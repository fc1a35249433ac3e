#pragma once
// A POSIX file descriptor that is closed on every path, reads and writes that retry
// interrupted calls, the error text of errno, and the free space of a file system.

#include "util/result.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sys/types.h>

namespace quorvik {

// Bytes read (0 at the end), or -1 with errno set; an interrupted read is retried.
inline ssize_t read_some(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Writes all `n` bytes, retrying short and interrupted writes; false with errno set.
inline bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The bytes this user may still write on the file system of the open folder `dir_fd`.
using FreeSpaceProbe = std::function<Result<uint64_t>(int dir_fd)>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports a failure (a write error that shows only at close).
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }
  ssize_t read(void* buf, size_t n) { return read_some(fd_, buf, n); }

 private:
  int fd_;
};

// The text of the current errno, as an Error.
inline Error errno_error() { return Error(std::strerror(errno)); }

// The file system's own figure (statvfs) for `dir_fd`: the default FreeSpaceProbe.
inline Result<uint64_t> disk_free_space(int dir_fd) {
  struct statvfs vfs {};
  if (::fstatvfs(dir_fd, &vfs) != 0) return errno_error();
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace quorvik
