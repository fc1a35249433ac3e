/*
 * Reads and writes small private files, and builds JSON key-value stores and a cached server
 * address on them. StoreFacility resolves a page's path inside the data folder, opens each file
 * once and gives out a number for it; get and set then work in memory until save writes the whole
 * content back. SavedServerUrl reads the settings file by itself and repeats the read only when
 * the file's metadata has changed. Missing files count as empty content throughout, while other
 * read failures are kept apart as errors in the lower layers.
 */
#include "facilities/store.h"

#include "facilities/facilities.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("quorvik_desktop_lib::store"); }

// Must be called before anything else that may set errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<void> write_file_atomic(const fs::path& file, std::string_view bytes) {
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For a/store.json the template is a/.store.json.tmp-XXXXXX, and mkstemp fills in the last six
  // characters.
  std::string tmpl = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error(fmt::format("cannot create a temporary file in {}: {}", dir.string(), errno_text()));
  auto fail = [&](std::string what) -> Result<void> {
    // The text is made first, since close and unlink may overwrite the errno it reports.
    std::string text = fmt::format("{}: {}", what, errno_text());
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Error(std::move(text));
  };
  if (::fchmod(fd, 0600) != 0) return fail("cannot set the file mode");
  if (!write_all(fd, bytes.data(), bytes.size())) return fail("cannot write " + tmpl);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail("cannot flush " + tmpl);
  if (::close(fd) != 0) {
    // The descriptor must not be closed a second time after a failed close, as its number may
    // already belong to another thread's file. The -1 tells fail to skip that step.
    fd = -1;
    return fail("cannot close " + tmpl);
  }
  fd = -1;
  // Replaces the target in one step: a reader finds either the whole old file or the whole new
  // one.
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return fail("cannot replace " + file.string());
  // The rename itself must survive a crash too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, because the new file is already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<std::string>> read_file_capped(const fs::path& file, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO of this name would hang until a writer came. It is opened
  // at once instead and refused by the regular-file check.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    // Absence is a success with an empty optional, so callers can tell it from a file they were
    // unable to read.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(fmt::format("cannot read {}: {}", file.string(), errno_text()));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error(fmt::format("cannot read {}: {}", file.string(), errno_text()));
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("cannot read {}: not a regular file", file.string()));
  auto too_large = [&] {
    return Error(fmt::format("cannot read {}: larger than {} bytes", file.string(), max_bytes));
  };
  // Refuses by the reported size before reading anything. The check inside the loop repeats the
  // limit for a file that grows meanwhile; a file of exactly max_bytes passes both.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string bytes;
  char buf[16384];
  for (;;) {
    ssize_t n = fd.read(buf, sizeof buf);
    if (n < 0) return Error(fmt::format("cannot read {}: {}", file.string(), errno_text()));
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    bytes.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

namespace {

// The object held by a store file; warn_corrupt logs a file that is not a JSON object.
Result<Json> read_store_file(const fs::path& file, bool warn_corrupt) {
  // Only a failed read becomes an error. A missing file and one that is not a JSON object both
  // yield an empty object.
  auto bytes = read_file_capped(file, MAX_STORE_FILE_BYTES);
  if (!bytes) return std::move(bytes).error();
  Json content = Json::object();
  if (*bytes) {
    auto parsed = parse_json(**bytes);
    if (parsed && parsed->is_object()) {
      content = std::move(*parsed);
    } else if (warn_corrupt) {
      logger()->warn("Store file {} is not a JSON object; reading it as empty", file.string());
    }
  }
  return content;
}

std::optional<std::string> server_url_in(const Json& content) {
  auto value = content.find(SERVER_URL_KEY);
  if (value == content.end() || !value->is_string()) return std::nullopt;
  std::string text = value->get<std::string>();
  // An empty text counts as no address, just like a missing key or a value of another type.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<std::shared_ptr<KeyValueStore>> KeyValueStore::open(fs::path file) {
  auto content = read_store_file(file, true);
  if (!content) return std::move(content).error();
  return std::shared_ptr<KeyValueStore>(new KeyValueStore(std::move(file), std::move(*content)));
}

std::optional<Json> KeyValueStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = content_.find(key);
  if (it == content_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller's value is unaffected by a later set.
  return *it;
}

void KeyValueStore::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  content_[key] = std::move(value);
}

Result<void> KeyValueStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Only the conversion to text holds the lock, so get and set need not wait for the disk. The
    // replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
    // throw.
    text = content_.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  if (auto made = create_private_dir(file_.parent_path()); !made) {
    return Error("Failed to save store", Error(fmt::format("cannot create {}: {}", file_.parent_path().string(), made.error().message)));
  }
  if (auto written = write_file_atomic(file_, text); !written) {
    logger()->error("Saving {} failed: {}", file_.string(), written.error().message);
    return Error("Failed to save store", std::move(written).error());
  }
  return {};
}

Result<fs::path> resolve_store_path(const fs::path& data_dir, std::string_view path) {
  fs::path p(path);
  if (path.empty() || p.is_absolute() || path.find('\0') != std::string_view::npos) {
    return Error(fmt::format("Store path {} is outside the application data folder", path));
  }
  // Works on the text alone, so the file need not exist. "a/../b.json" becomes "b.json" and is
  // accepted; "../x" still begins with "..", "a/.." becomes "." and "a/" has no file name, so
  // these three are refused.
  fs::path normal = p.lexically_normal();
  if (normal.empty() || normal == "." || *normal.begin() == ".." || !normal.has_filename()) {
    return Error(fmt::format("Store path {} is outside the application data folder", path));
  }
  return data_dir / normal;
}

StoreFacility::StoreFacility(fs::path data_dir) : data_dir_(std::move(data_dir)) {}

Result<std::shared_ptr<KeyValueStore>> StoreFacility::by_handle(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer()) return Error("missing store handle \"rid\"");
  std::lock_guard lock(mutex_);
  auto found = handles_.find(it->get<std::int64_t>());
  if (found == handles_.end()) return Error("unknown store handle");
  return found->second;
}

Result<Json> StoreFacility::call(std::string_view command, const Json& args) {
  if (!args.is_object()) return Error("store arguments must be an object");
  auto key_of = [&]() -> Result<std::string> {
    auto k = args.find("key");
    if (k == args.end() || !k->is_string()) return Error("missing text argument \"key\"");
    return k->get<std::string>();
  };

  if (command == "load") {
    auto p = args.find("path");
    if (p == args.end() || !p->is_string()) return Error("missing text argument \"path\"");
    auto file = resolve_store_path(data_dir_, p->get<std::string>());
    if (!file) return std::move(file).error();
    // Held across the opening of the file, so two loads of one path cannot create two stores that
    // overwrite each other's saves. "a.json" and "./a.json" resolve to the same path and get the
    // same handle. A failed load records nothing and can be tried again.
    std::lock_guard lock(mutex_);
    if (auto known = by_path_.find(*file); known != by_path_.end()) return Json(known->second);
    auto store = KeyValueStore::open(*file);
    if (!store) {
      logger()->error("Loading store failed: {}", store.error().message);
      return Error("Failed to load store", std::move(store).error());
    }
    std::int64_t rid = next_rid_++;
    handles_[rid] = *store;
    by_path_[*file] = rid;
    return Json(rid);
  }
  if (command == "get") {
    auto store = by_handle(args);
    if (!store) return std::move(store).error();
    auto key = key_of();
    if (!key) return std::move(key).error();
    auto value = (*store)->get(*key);
    // [value, exists]: a stored null is told apart from a missing key.
    return Json::array({value ? *value : Json(nullptr), value.has_value()});
  }
  if (command == "set") {
    auto store = by_handle(args);
    if (!store) return std::move(store).error();
    auto key = key_of();
    if (!key) return std::move(key).error();
    // A call without a value stores null, so the key exists afterwards.
    auto v = args.find("value");
    (*store)->set(*key, v == args.end() ? Json(nullptr) : *v);
    return Json(nullptr);
  }
  if (command == "save") {
    auto store = by_handle(args);
    if (!store) return std::move(store).error();
    if (auto saved = (*store)->save(); !saved) return std::move(saved).error();
    return Json(nullptr);
  }
  return Error(fmt::format("store command {} is not available", command));
}

std::optional<std::string> read_saved_server_url(const fs::path& data_dir) {
  auto content = read_store_file(data_dir / SHELL_SETTINGS_FILE, false);
  if (!content) return std::nullopt;
  return server_url_in(*content);
}

SavedServerUrl::SavedServerUrl(fs::path data_dir) : file_(std::move(data_dir) / SHELL_SETTINGS_FILE) {}

std::optional<SavedServerUrl::Stamp> SavedServerUrl::stamp_of(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) {
    // A missing file has a stamp of its own, so absence can be remembered too and is not looked
    // into again at every call.
    if (errno == ENOENT) return Stamp{};
    return std::nullopt;  // unknown: read again next time
  }
  // Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2000000005.
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  // Device and inode are included because write_file_atomic puts a new file under the old name,
  // which can be noticed even when the size is the same.
  return Stamp{true, st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<std::string> SavedServerUrl::get() {
  std::lock_guard lock(mutex_);
  auto now = stamp_of(file_);
  // Both stamps must be known and equal. After a failed stat there is nothing to compare, so the
  // file is read again.
  if (now && stamp_ && *now == *stamp_) return value_;
  ++reads_;
  // A corrupt file is not logged here: this runs for every bridge call.
  auto content = read_store_file(file_, false);
  // A failed read gives the same answer as a file without an address; the previous value is not
  // kept.
  value_ = content ? server_url_in(*content) : std::nullopt;
  // A change between the stat and the read shows as a new stamp at the next call.
  stamp_ = now;
  return value_;
}

std::uint64_t SavedServerUrl::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void register_store_facility(FacilityRegistry& registry, std::shared_ptr<StoreFacility> store,
                             asio::thread_pool& pool) {
  // The store answers in Json while the registry expects OrderedJson, so the wrapper converts the
  // result and passes errors on unchanged.
  add_blocking_facility(registry, "store", {"load", "get", "set", "save"},
                        [store](std::string_view command, const Json& args) -> Result<OrderedJson> {
                          auto answer = store->call(command, args);
                          if (!answer) return std::move(answer).error();
                          return OrderedJson(std::move(*answer));
                        },
                        pool);
}

}  // namespace quorvik
