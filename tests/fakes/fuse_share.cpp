/*
 * Speaks the FUSE protocol on /dev/fuse to serve one empty directory. mount() opens the device,
 * mounts it and starts a thread on serve(), which reads requests and either answers them or parks
 * them in held_ while answering is off. answer_again() takes the parked ones and answers them on
 * the caller's thread. The mutex guards the switch and the parked list.
 * enter_private_mount_namespace() has to succeed before mount() will do anything.
 */
#include "fakes/fuse_share.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvik::test {
namespace {

std::atomic<bool> private_namespace{false};

std::string errno_text() { return std::strerror(errno); }

constexpr uint64_t ROOT_NODE = 1;

}  // namespace

bool enter_private_mount_namespace(std::string& why) {
  if (::geteuid() != 0) {
    why = "a mount namespace of its own needs root";
    return false;
  }
  // unshare moves only the calling thread into the new namespace, and threads started later
  // inherit it. A thread already running would keep seeing the old mounts.
  if (::unshare(CLONE_NEWNS) != 0) {
    why = "unshare(CLONE_NEWNS): " + errno_text();
    return false;
  }
  // Nothing mounted here reaches the machine's namespace, nor the other way round.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = "making / private: " + errno_text();
    return false;
  }
  // Set only after both steps worked, since mount() relies on it to keep a hung share away from
  // the rest of the machine.
  private_namespace = true;
  return true;
}

bool in_private_mount_namespace() { return private_namespace; }

std::unique_ptr<FuseShare> FuseShare::mount(const std::filesystem::path& dir, std::string& why) {
  if (!in_private_mount_namespace()) {
    why = "no mount namespace of the test's own";
    return nullptr;
  }
  std::filesystem::create_directories(dir);
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why = "/dev/fuse: " + errno_text();
    return nullptr;
  }
  // The fd option ties the mount to this open device. rootmode is octal: 40000 is S_IFDIR, the
  // type FUSE_GETATTR reports for the root.
  const auto options = fmt::format("fd={},rootmode=40000,user_id={},group_id={}", fd, ::getuid(), ::getgid());
  if (::mount("quorvik-share", dir.c_str(), "fuse.quorvik-share", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // The text is taken before close, which could change errno.
    why = "mounting FUSE: " + errno_text();
    ::close(fd);
    return nullptr;
  }
  // serve() polls without a timeout, so the destructor needs this descriptor to wake it.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::unique_ptr<FuseShare> share(new FuseShare(dir, fd, wake));
  share->thread_ = std::thread([s = share.get()] { s->serve(); });
  return share;
}

FuseShare::FuseShare(std::filesystem::path dir, int fd, int wake) : dir_(std::move(dir)), fd_(fd), wake_(wake) {}

FuseShare::~FuseShare() {
  // Parked callers get their answers first, while the thread and the device still work. stop_ is
  // set before the wake-up is written, and the device is closed only after the join because
  // serve() uses it until then.
  answer_again();
  ::umount2(dir_.c_str(), MNT_DETACH);
  stop_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);  // ends the connection: anything still waiting on it fails
  ::close(wake_);
}

void FuseShare::stop_answering() {
  std::lock_guard l(m_);
  answering_ = false;
}

void FuseShare::answer_again() {
  std::vector<std::vector<char>> waiting;
  {
    std::lock_guard l(m_);
    answering_ = true;
    // Swapped out under the lock and answered outside it, so the serving thread can go on with new
    // requests meanwhile. Order does not matter: the kernel pairs replies by their unique number.
    waiting.swap(held_);
  }
  for (const auto& r : waiting) answer(r);
}

size_t FuseShare::held() const {
  std::lock_guard l(m_);
  return held_.size();
}

void FuseShare::serve() {
  // One read delivers one whole request, and the kernel refuses a buffer below its minimum, hence
  // the extra room on top of it.
  std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop_ || fds[1].revents != 0) return;
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      // ENOENT means the request was withdrawn before it was read; the next one can still be
      // served.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    // answer() copies a full header without checking the size, so shorter reads stop here.
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    // A copy of its own, because a parked request must outlive the next read into buf.
    std::vector<char> request(buf.begin(), buf.begin() + n);
    {
      std::lock_guard l(m_);
      if (!answering_) {
        held_.push_back(std::move(request));
        continue;
      }
    }
    answer(request);
  }
}

void FuseShare::answer(const std::vector<char>& request) {
  fuse_in_header in{};
  std::memcpy(&in, request.data(), sizeof in);
  const char* arg = request.data() + sizeof in;

  auto reply = [&](int error, const void* body, size_t size) {
    fuse_out_header out{};
    // An error reply is the header alone: for a failed lookup, len is 16 and error is -ENOENT. The
    // length has to equal the bytes written, or the kernel rejects the reply.
    out.len = static_cast<uint32_t>(sizeof out + (error == 0 ? size : 0));
    out.error = -error;
    out.unique = in.unique;
    std::vector<char> bytes(out.len);
    std::memcpy(bytes.data(), &out, sizeof out);
    if (error == 0 && size > 0) std::memcpy(bytes.data() + sizeof out, body, size);
    [[maybe_unused]] auto n = ::write(fd_, bytes.data(), bytes.size());
  };

  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      // Kernels differ in how much they send here; fields beyond what came stay zero.
      std::memcpy(&init, arg, std::min(sizeof init, request.size() - sizeof in));
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 4096;
      out.time_gran = 1;
      reply(0, &out, sizeof out);
      return;
    }
    case FUSE_GETATTR: {
      // Nothing is cached: every look asks the share.
      fuse_attr_out out{};
      // The validity times stay zero from the braces, which is what makes the kernel ask again
      // each time.
      out.attr.ino = ROOT_NODE;
      out.attr.mode = S_IFDIR | 0755;
      out.attr.nlink = 2;
      out.attr.uid = ::getuid();
      out.attr.gid = ::getgid();
      out.attr.blksize = 4096;
      reply(0, &out, sizeof out);
      return;
    }
    case FUSE_OPENDIR: {
      fuse_open_out out{};
      // No state is kept per open, so one handle number serves all of them.
      out.fh = 1;
      reply(0, &out, sizeof out);
      return;
    }
    case FUSE_READDIR:  // empty: no entries
    case FUSE_RELEASEDIR:
    case FUSE_ACCESS:
    case FUSE_FLUSH:
    // For a listing, a reply with no bytes marks the end of the directory.
    case FUSE_DESTROY: reply(0, nullptr, 0); return;
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.bsize = 4096;
      out.st.frsize = 4096;
      out.st.namelen = 255;
      reply(0, &out, sizeof out);
      return;
    }
    case FUSE_LOOKUP: reply(ENOENT, nullptr, 0); return;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT: return;  // no reply is expected
    default: reply(ENOSYS, nullptr, 0); return;
  }
}

}  // namespace quorvik::test
