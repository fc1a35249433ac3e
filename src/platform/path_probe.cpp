#include "platform/path_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

// What the child writes back, in one write: a pipe delivers up to PIPE_BUF bytes whole.
struct Answer {
  int32_t error = 0;  // the stat's errno, 0 when it succeeded
  uint32_t mode = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
static_assert(sizeof(Answer) <= PIPE_BUF);

// A look under way in a child of its own; `answers` is the read end of its pipe.
struct Child {
  pid_t pid = -1;
  int answers = -1;
};

// Children whose callers gave up on them, with the path each looks at. Never freed: they
// may outlive every caller, even the end of main.
struct Overdue {
  std::mutex m;
  std::vector<std::pair<std::string, Child>> children;
};
Overdue& overdue() {
  static auto* registry = new Overdue;
  return *registry;
}

// In the child of a process with other threads, whose locks may be held at the fork: only
// calls that are safe there (no allocation, no locks, no logging).
[[noreturn]] void look_in_child(const char* path, int out) {
  // The child keeps no descriptor of ours, so one that never comes back out of the kernel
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

// A child looking at the path, or none when no process can be had.
std::optional<Child> start_look(const fs::path& path) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) look_in_child(path.c_str(), fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return Child{pid, fds[0]};
}

void reap(pid_t pid) {
  // ECHILD: the child was reaped for us (SIGCHLD ignored by someone).
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool has_ended(pid_t pid) {
  const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// The answer of a child whose pipe is readable (it wrote, or it ended without a word).
PathLook take_answer(Child& c) {
  Answer a;
  ssize_t n;
  do n = ::read(c.answers, &a, sizeof a);
  while (n < 0 && errno == EINTR);
  ::close(c.answers);
  // Once it wrote, the child only ends: this wait is for its exit alone.
  reap(c.pid);
  PathLook out;
  if (n != static_cast<ssize_t>(sizeof a) || a.error != 0) return out;
  out.state = S_ISDIR(a.mode) ? PathLook::State::Directory : PathLook::State::Other;
  out.dev = static_cast<dev_t>(a.dev);
  out.ino = static_cast<ino_t>(a.ino);
  return out;
}

PathLook not_answering() {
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
  std::vector<PathLook> out(paths.size());
  std::vector<bool> still_out;
  {
    auto& registry = overdue();
    std::lock_guard l(registry.m);
    // The children that came back since free their paths for a new look.
    std::erase_if(registry.children, [](auto& entry) {
      if (!has_ended(entry.second.pid)) return false;
      ::close(entry.second.answers);
      return true;
    });
    for (const auto& p : paths)
      still_out.push_back(std::any_of(registry.children.begin(), registry.children.end(),
                                      [&](const auto& entry) { return entry.first == p.native(); }));
  }

  std::vector<std::optional<Child>> looks(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (still_out[i]) {
      out[i] = not_answering();
      continue;
    }
    looks[i] = start_look(paths[i]);
    if (!looks[i]) out[i] = not_answering();  // no process to be had: not looked at, and says so
  }

  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<size_t> which;
    for (size_t i = 0; i < looks.size(); ++i) {
      if (!looks[i]) continue;
      waiting.push_back(pollfd{looks[i]->answers, POLLIN, 0});
      which.push_back(i);
    }
    if (waiting.empty()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 0; ready > 0 && k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      out[which[k]] = take_answer(*looks[which[k]]);
      looks[which[k]].reset();
    }
  }

  // Left to come back on their own; until they do, their paths answer at once.
  auto& registry = overdue();
  std::lock_guard l(registry.m);
  for (size_t i = 0; i < looks.size(); ++i) {
    if (!looks[i]) continue;
    out[i] = not_answering();
    registry.children.emplace_back(paths[i].native(), *looks[i]);
  }
  return out;
}

}  // namespace quorvik
