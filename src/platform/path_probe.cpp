#include "platform/path_probe.h"

#include <sys/stat.h>

#include <condition_variable>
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

PathLook stat_now(const fs::path& path) {
  PathLook out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.state = S_ISDIR(st.st_mode) ? PathLook::State::Directory : PathLook::State::Other;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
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
