/*
 * Keeps one process-wide tally, keyed by device number, of the bytes promised to writers, and
 * weighs it against what a probe says is free. reserve_disk_space adds to an entry; wrote and
 * release take off it. One mutex covers the tally, and still_fits and reserve_disk_space hold it
 * while they probe.
 */
#include "platform/disk_space.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <utility>

namespace quorvik {

std::string mib_text(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

namespace {

// The bytes reserved and not yet written, per file system, for the whole process.
struct Ledger {
  std::mutex m;
  std::map<dev_t, uint64_t> unwritten;
};

Ledger& ledger() {
  static Ledger* l = new Ledger;  // never destroyed: reservations may end during exit
  return *l;
}

dev_t device_of(int dir_fd) {
  struct stat st {};
  // Folders whose fstat fails share entry 0, so they still count against one another.
  return ::fstat(dir_fd, &st) == 0 ? st.st_dev : 0;
}

Error shortfall(uint64_t needed, uint64_t keep_free, uint64_t free, uint64_t others) {
  return Error(fmt::format("{} needed with {} to spare, {} free, {} of it held by other writers", mib_text(needed),
                           mib_text(keep_free), mib_text(free), mib_text(others)));
}

}  // namespace

DiskReservation::DiskReservation(DiskReservation&& other) noexcept
    : device_(other.device_), held_(std::exchange(other.held_, 0)) {}

DiskReservation& DiskReservation::operator=(DiskReservation&& other) noexcept {
  if (this != &other) {
    // First, because release() must take the old bytes off the entry of the old device_.
    release();
    device_ = other.device_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

void DiskReservation::wrote(uint64_t n) {
  if (held_ == 0) return;
  // Clamped so that the unsigned entry cannot wrap: with 10 bytes held, wrote(15) takes off 10.
  n = std::min(n, held_);
  std::lock_guard l(ledger().m);
  ledger().unwritten[device_] -= n;
  held_ -= n;
}

void DiskReservation::release() { wrote(held_); }

Result<void> DiskReservation::still_fits(int dir_fd, uint64_t keep_free, const FreeSpaceProbe& probe) const {
  std::lock_guard l(ledger().m);
  auto free = probe(dir_fd);
  if (!free) return {};
  const uint64_t all = ledger().unwritten[device_];
  // This reservation is already part of all: with 3 MiB held here, 10 by others and 64 to keep, 77
  // MiB must be free.
  if (*free < all + keep_free) return shortfall(held_, keep_free, *free, all - held_);
  return {};
}

Result<DiskReservation> reserve_disk_space(int dir_fd, uint64_t bytes, uint64_t keep_free,
                                           const FreeSpaceProbe& probe) {
  const dev_t device = device_of(dir_fd);
  std::lock_guard l(ledger().m);
  // Asked under the lock: two writers never both count the same free bytes.
  auto free = probe(dir_fd);
  uint64_t& unwritten = ledger().unwritten[device];
  if (free && *free < unwritten + bytes + keep_free) return shortfall(bytes, keep_free, *free, unwritten);
  unwritten += bytes;
  return DiskReservation(device, bytes);
}

}  // namespace quorvik
