#pragma once
// A POSIX file descriptor that is closed on every path, reads and writes that retry
// interrupted calls, the error text of errno, opening a file to read that never waits on
// what stands at its path, and the free space of a file system.

#include "util/result.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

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
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The text of the current errno, as an Error.
inline Error errno_error() { return Error(std::strerror(errno)); }

inline constexpr const char* NOT_REGULAR_FILE_MESSAGE = "Not a regular file";

// Whether a link at the path itself is followed: yes for a user's files (the folder scans
// take a link to a document as the document), no for the program's own private files.
enum class Links { Follow, Refuse };

// Opens `path` to read, without ever waiting on what stands there: non-blocking, so a FIFO
// or a device swapped in for a file opens at once (a FIFO's open would wait for a writer),
// and then judged by fstat on the descriptor itself, not by the path before it, which may
// have changed since. Anything but a regular file is NOT_REGULAR_FILE_MESSAGE; a link
// refused is the open's ELOOP. `st` receives the file's status when given. O_NONBLOCK
// changes nothing for the reads of a regular file.
inline Result<Fd> open_regular_file(const char* path, Links links, struct stat* st = nullptr) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path, flags));
  if (!fd.ok()) return errno_error();
  struct stat own {};
  struct stat& s = st ? *st : own;
  if (::fstat(fd.get(), &s) != 0) return errno_error();
  if (!S_ISREG(s.st_mode)) return Error(NOT_REGULAR_FILE_MESSAGE);
  return fd;
}

// The file system's own figure (statvfs) for `dir_fd`: the default FreeSpaceProbe.
inline Result<uint64_t> disk_free_space(int dir_fd) {
  struct statvfs vfs {};
  if (::fstatvfs(dir_fd, &vfs) != 0) return errno_error();
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace quorvik
