#include "platform/path_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

struct Look {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool overdue = false;  // a caller has given up on it: later ones do not wait
  PathLook result;
};

// The looks still out, by path. Never freed: a look's thread may outlive every caller,
// even the end of main.
struct InFlight {
  std::mutex m;
  std::unordered_map<std::string, std::shared_ptr<Look>> looks;
};
InFlight& in_flight() {
  static auto* registry = new InFlight;
  return *registry;
}

// What the child writes back, in one write: a pipe delivers up to PIPE_BUF bytes whole.
struct Answer {
  int32_t error = 0;  // the stat's errno, 0 when it succeeded
  uint32_t mode = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
static_assert(sizeof(Answer) <= PIPE_BUF);

// The child of a vfork: it shares our memory while the thread that made it waits, and our
// other threads' locks may be held, so it only makes system calls and never returns.
[[noreturn]] void look_in_child(const char* path, int out) {
  // It keeps no descriptor of ours, so a child that never comes back out of the kernel
  // holds none of what a new start needs (the data folder's lock, the database, the
  // session bus) nor the pipes of whoever reads our output.
  if (out != 0 && ::dup2(out, 0) != 0) ::_exit(1);
  if (::close_range(1, ~0U, 0) != 0)
    for (int fd = 1; fd < 1024; ++fd) ::close(fd);
  Answer a;
  struct stat st {};
  if (::stat(path, &st) == 0) {
    a.mode = st.st_mode;
    a.dev = st.st_dev;
    a.ino = st.st_ino;
  } else {
    a.error = errno;
  }
  [[maybe_unused]] auto n = ::write(0, &a, sizeof a);
  ::_exit(0);
}

// The stat is made by a child process, not by this thread: a stat stuck in a share that
// stopped answering cannot be ended, and would keep the process from ending (kill -9
// included) and its lock and bus name held for as long as the share hangs. This thread
// waits for the child in the vfork, which the process's end does end.
PathLook stat_now(const fs::path& path) {
  PathLook out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  const char* p = path.c_str();
  const int answers = fds[0], to_us = fds[1];
  const pid_t pid = ::vfork();
  if (pid == 0) look_in_child(p, to_us);
  ::close(to_us);
  if (pid < 0) {
    ::close(answers);
    return out;
  }
  Answer a;
  ssize_t n;
  do n = ::read(answers, &a, sizeof a);
  while (n < 0 && errno == EINTR);
  ::close(answers);
  // ECHILD: the child was reaped for us (SIGCHLD ignored by someone).
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof a) || a.error != 0) return out;
  out.state = S_ISDIR(a.mode) ? PathLook::State::Directory : PathLook::State::Other;
  out.dev = static_cast<dev_t>(a.dev);
  out.ino = static_cast<ino_t>(a.ino);
  return out;
}

std::shared_ptr<Look> start_or_join(const fs::path& path) {
  auto& registry = in_flight();
  std::lock_guard l(registry.m);
  auto& slot = registry.looks[path.native()];
  if (slot) return slot;
  auto look = std::make_shared<Look>();
  slot = look;
  auto run = [path, look] {
    PathLook r = stat_now(path);
    {
      auto& reg = in_flight();
      std::lock_guard rl(reg.m);
      auto it = reg.looks.find(path.native());
      if (it != reg.looks.end() && it->second == look) reg.looks.erase(it);
    }
    {
      std::lock_guard ll(look->m);
      look->result = r;
      look->done = true;
    }
    look->cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the path is not looked at, and says so.
    registry.looks.erase(path.native());
    look->result.state = PathLook::State::NotAnswering;
    look->done = true;
  }
  return look;
}

PathLook wait_for(Look& look, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(look.m);
  if (!look.done && !look.overdue) look.cv.wait_until(l, deadline, [&] { return look.done; });
  if (look.done) return look.result;
  look.overdue = true;
  PathLook hung;
  hung.state = PathLook::State::NotAnswering;
  return hung;
}

}  // namespace

PathLook look_at_path(const fs::path& path, std::chrono::milliseconds limit) {
  return look_at_paths({path}, limit).front();
}

std::vector<PathLook> look_at_paths(const std::vector<fs::path>& paths, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Look>> looks;
  looks.reserve(paths.size());
  for (const auto& p : paths) looks.push_back(start_or_join(p));
  std::vector<PathLook> out;
  out.reserve(paths.size());
  for (auto& look : looks) out.push_back(wait_for(*look, deadline));
  return out;
}

}  // namespace quorvik
