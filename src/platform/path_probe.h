#pragma once
// A look at a path that may lie on a file system that stops answering (a share whose
// server went away): the stat is made by a child process, which a thread of its own waits
// for, and the caller waits for that thread at most a given time. A child stuck in the
// kernel keeps none of our descriptors, and the thread's wait for it is one the process's
// end does end, so a hung share neither keeps the process from ending nor holds what a new
// start needs. A look that has not come back by then is left to its thread; until it comes
// back, every further look at the same path answers NotAnswering at once, so a hung path
// holds one child and no caller, and no lock a caller holds, for longer than the limit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace quorvik {

struct PathLook {
  enum class State {
    Directory,     // it names a directory (links followed)
    Other,         // it names something else
    Missing,       // nothing there, or it cannot be looked at
    NotAnswering,  // the file system did not answer within the limit
  };
  State state = State::Missing;
  dev_t dev = 0;  // the directory's identity, for Directory
  ino_t ino = 0;
  bool is_directory() const { return state == State::Directory; }
  bool answered() const { return state != State::NotAnswering; }
  // Both name one directory, whatever paths led to it (links, "/./", bind mounts).
  bool is_same_directory(const PathLook& other) const {
    return is_directory() && other.is_directory() && dev == other.dev && ino == other.ino;
  }
};

// Long enough for any local file system under load, short enough that a command that
// looks at a hung share still answers well within a second.
inline constexpr std::chrono::milliseconds PATH_LOOK_LIMIT{500};

PathLook look_at_path(const std::filesystem::path& path, std::chrono::milliseconds limit = PATH_LOOK_LIMIT);
// The paths looked at side by side, all within one limit; answers in the same order.
std::vector<PathLook> look_at_paths(const std::vector<std::filesystem::path>& paths,
                                    std::chrono::milliseconds limit = PATH_LOOK_LIMIT);

}  // namespace quorvik
