#pragma once
// Free disk space shared by every writer of the program. A writer reserves what it is
// about to write before its first byte and gives back what it did not write when it ends,
// so writers running at once (two archives being unpacked, a spool copy) count each
// other's coming bytes and never drive the disk below the headroom that is kept free.

#include "platform/fd.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace quorvik {

// What every writer leaves free on the disk it writes to, for the database (which must
// still record what became of a file) and for every other program.
inline constexpr uint64_t DISK_HEADROOM_BYTES = uint64_t{64} << 20;  // 64 MiB

class DiskReservation;

// A size as people read it in this program's messages: "3.0 MiB".
std::string mib_text(uint64_t bytes);

// Reserves `bytes` on the file system of the open folder `dir_fd`: granted when its free
// space, less what the other reservations on it have yet to write, holds `bytes` with
// `keep_free` to spare. A probe that cannot answer grants it (the writes will tell).
// Error: the figures ("3.0 MiB needed with 64.0 MiB to spare, 40.0 MiB free, 10.0 MiB of
// it held by other writers").
Result<DiskReservation> reserve_disk_space(int dir_fd, uint64_t bytes, uint64_t keep_free = DISK_HEADROOM_BYTES,
                                           const FreeSpaceProbe& probe = disk_free_space);

// Bytes held for one writer on one file system, given back as they are written (from
// then on they show in the file system's own figure) and, what is left, when it ends.
class DiskReservation {
 public:
  DiskReservation() = default;
  DiskReservation(DiskReservation&& other) noexcept;
  DiskReservation& operator=(DiskReservation&& other) noexcept;
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;
  ~DiskReservation() { release(); }

  // `n` bytes of the reservation are now on disk.
  void wrote(uint64_t n);
  // Gives back what is still held.
  void release();
  uint64_t held() const { return held_; }

  // Whether the disk still holds what every reservation on it has yet to write, with
  // `keep_free` to spare: other programs may have filled it since. A probe that cannot
  // answer says yes (the writes will tell). Error: the figures.
  Result<void> still_fits(int dir_fd, uint64_t keep_free, const FreeSpaceProbe& probe = disk_free_space) const;

 private:
  friend Result<DiskReservation> reserve_disk_space(int, uint64_t, uint64_t, const FreeSpaceProbe&);
  DiskReservation(dev_t device, uint64_t bytes) : device_(device), held_(bytes) {}

  dev_t device_ = 0;
  uint64_t held_ = 0;
};

}  // namespace quorvik
