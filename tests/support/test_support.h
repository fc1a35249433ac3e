#pragma once
// Shared test helpers: temporary folders, a runtime to run tasks on, a log capture.

#include "db/database.h"
#include "platform/runtime.h"
#include "util/log.h"

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

namespace quorvik::test {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `content` to `name` (parents created) and gives its path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// One runtime per test binary; run() blocks the test thread until the task ends.
Runtime& test_runtime();
template <class T>
Task<std::optional<T>> optional_task(Task<T> t) {
  co_return co_await std::move(t);
}
template <class T>
T run(Task<T> task) {
  return test_runtime().block_on(std::move(task));
}

// Sets (or, with nullopt, unsets) an environment variable for its lifetime and puts the
// old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A new encrypted database in `dir` with the current schema.
DatabasePtr make_test_database(const std::filesystem::path& dir);

// Collects formatted log lines while it lives.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;
  std::string joined() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

std::string read_file(const std::filesystem::path& p);

// Takes CAP_LEASE from the calling thread's effective set (and so from the threads it
// makes from then on): a lease on another user's file then fails as it does for an agent
// run by an ordinary user. The class gives it back when it goes.
bool drop_lease_capability();
class LeaseCapabilityDropped {
 public:
  LeaseCapabilityDropped();
  ~LeaseCapabilityDropped();
  LeaseCapabilityDropped(const LeaseCapabilityDropped&) = delete;
  LeaseCapabilityDropped& operator=(const LeaseCapabilityDropped&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The inotify instances this process holds open.
size_t inotify_instances();

// A real ZIP archive of stored entries (name, content), written with libarchive; throws
// when it cannot be written.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);

// A tmpfs of `size` (e.g. "64m") mounted on `dir` while it lives. Only root can make one,
// so mounted() says whether the test has it.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& dir, const std::string& size);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  bool resize(const std::string& size) const;

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

}  // namespace quorvik::test
