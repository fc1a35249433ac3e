#pragma once
// Key-value stores kept as one JSON object per file inside the application data folder.
// The start page keeps its chosen server address in "shell-settings.json"; the command
// bridge reads the same file to know which origin the workspace lives on.

#include "platform/runtime.h"
#include "util/json.h"
#include "util/result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

class FacilityRegistry;

inline constexpr const char* SHELL_SETTINGS_FILE = "shell-settings.json";
inline constexpr const char* SERVER_URL_KEY = "serverUrl";
// A store holds a few small values: a larger file is refused, never read into memory.
inline constexpr std::size_t MAX_STORE_FILE_BYTES = 1 << 20;

// One store file held in memory; changes reach the disk only through save().
class KeyValueStore {
 public:
  // Reads `file` (absent = empty). A file that is not a JSON object is logged and read
  // as empty; a file that cannot be read at all is an error.
  static Result<std::shared_ptr<KeyValueStore>> open(std::filesystem::path file);

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  // Writes the whole object atomically: a temporary file in the same folder, fsync,
  // rename over the old file, fsync of the folder. Readers see the old or the new file,
  // never a part of one.
  Result<void> save() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  explicit KeyValueStore(std::filesystem::path file, Json content)
      : file_(std::move(file)), content_(std::move(content)) {}
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json content_;
};

// Resolves a store path given by a page against the data folder. Only plain relative
// paths that stay inside the folder are accepted.
Result<std::filesystem::path> resolve_store_path(const std::filesystem::path& data_dir,
                                                 std::string_view path);

// The bytes of a small file, nullopt when it does not exist. A file larger than
// `max_bytes` is refused, also one that grows past it while it is read, and so is
// anything but a regular file.
Result<std::optional<std::string>> read_file_capped(const std::filesystem::path& file, std::size_t max_bytes);

// Writes `bytes` to `file` atomically (see KeyValueStore::save), mode 0600.
Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

// The store commands a page calls ("load", "get", "set", "save"), each with one JSON
// object of arguments. "load" answers a numeric handle ("rid") that the other commands
// take; loading the same path twice gives the same store.
class StoreFacility {
 public:
  explicit StoreFacility(std::filesystem::path data_dir);
  Result<Json> call(std::string_view command, const Json& args);

 private:
  Result<std::shared_ptr<KeyValueStore>> by_handle(const Json& args);
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<KeyValueStore>> handles_;
  std::map<std::filesystem::path, std::int64_t> by_path_;
  std::int64_t next_rid_ = 1;
};

// The server address saved by the start page, read from disk; nullopt when the file, the
// key or a non-empty text value is missing, or the file cannot be read.
std::optional<std::string> read_saved_server_url(const std::filesystem::path& data_dir);

// The saved server address for the bridge, which asks at every call, navigation and
// event on the window's thread: the parsed value is kept, and the file is read again only
// when it changed (another file, size, modification or change time). Thread-safe.
class SavedServerUrl {
 public:
  explicit SavedServerUrl(std::filesystem::path data_dir);
  std::optional<std::string> get();
  // How often the file was read (for tests).
  std::uint64_t reads() const;

 private:
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> stamp_of(const std::filesystem::path& file);

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::optional<Stamp> stamp_;  // of the file the value was read from
  std::optional<std::string> value_;
  std::uint64_t reads_ = 0;
};

// Serves "plugin:store|load", "get", "set" and "save" from the facility, each call on the
// blocking pool (they touch the disk).
void register_store_facility(FacilityRegistry& registry, std::shared_ptr<StoreFacility> store,
                             asio::thread_pool& pool);

}  // namespace quorvik
