/*
 * Gives tests scoped control over process and system state, plus small helpers for files, archives
 * and databases. The classes share one pattern: the constructor changes something outside the
 * object, such as an environment variable, the log filter or a mount, and the destructor undoes
 * it, so an object's scope bounds the change. Several of these changes reach the whole process, so
 * overlapping objects of one class affect each other. Set-up failures come back as a flag where
 * the environment may refuse the change, and as an exception in the database and archive helpers.
 */
#include "support/test_support.h"

#include <archive.h>
#include <archive_entry.h>

#include "db/schema.h"

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quorvik::test {

namespace {

// Reads the calling thread's sets first because capset replaces all of them together. Only the
// effective bit changes; the permitted one stays, which is what lets a later call raise it again.
bool set_lease_capability(bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 spreads the capabilities over two 32-bit words: CAP_LEASE is 28, so it is bit 28 of
  // word 0.
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  if (on) caps[CAP_TO_INDEX(CAP_LEASE)].effective |= CAP_TO_MASK(CAP_LEASE);
  else caps[CAP_TO_INDEX(CAP_LEASE)].effective &= ~CAP_TO_MASK(CAP_LEASE);
  return ::syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace

bool drop_lease_capability() { return set_lease_capability(false); }
LeaseCapabilityDropped::LeaseCapabilityDropped() : ok_(drop_lease_capability()) {}
// Capabilities belong to a thread, so the object must end on the thread that made it.
LeaseCapabilityDropped::~LeaseCapabilityDropped() {
  if (ok_) set_lease_capability(true);
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("quorvik-test-" + std::to_string(rd()));
    // False means the name is taken, and the loop draws another number; a real error throws, so it
    // cannot spin forever.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have removed, so cleanup never fails.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator descends, so a folder stripped of its permissions can be opened by
    // the next increment. Links are skipped because permissions() would follow them and change a
    // target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer from getenv. A variable that was unset
  // leaves old_ empty and is unset again at the end, not set to "".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_, old_->c_str(), 1);
  else ::unsetenv(name_);
}

Runtime& test_runtime() {
  static Runtime rt(4, 4);
  return rt;
}

DatabasePtr make_test_database(const std::filesystem::path& dir) {
  auto db = open_database(dir / DB_FILE_NAME, derive_db_key_from("test-host", "test-user"));
  if (!db) throw std::runtime_error(db.error().full_text());
  auto lock = db.value()->try_lock();
  if (auto r = init_schema(**lock); !r) throw std::runtime_error(r.error().full_text());
  return *db;
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    // base_sink holds this same mutex while it calls sink_it_, so the copy is consistent while
    // other threads log.
    std::lock_guard l(mutex_);
    return lines;
  }
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(fmt::format("[{}] {}: {}", spdlog::level::to_string_view(msg.level), msg.logger_name,
                                std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  LogFilter f;
  f.default_level = level;
  set_log_filter(f);
  log_sinks()->add_sink(sink_);
}

LogCapture::~LogCapture() {
  log_sinks()->remove_sink(sink_);
  set_log_filter(choose_log_filter(nullptr));
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->snapshot();
}

bool LogCapture::contains(std::string_view text) const { return joined().find(text) != std::string::npos; }

std::string LogCapture::joined() const {
  std::string out;
  for (auto& l : lines()) out += l + "\n";
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t inotify_instances() {
  namespace fs = std::filesystem;
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor that cannot be read gives an empty path and counts as 0.
    n += fs::read_symlink(fd.path(), ec).native() == "anon_inode:inotify";
  }
  return n;
}

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  auto check = [&](bool ok) {
    if (ok) return;
    // The text belongs to the archive, so it is copied before the free.
    std::string why = archive_error_string(a) ? archive_error_string(a) : "unknown";
    archive_write_free(a);
    throw std::runtime_error("write_zip: " + why);
  };
  check(archive_write_set_format_zip(a) == ARCHIVE_OK);
  check(archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    const bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
                    archive_write_data(a, content.data(), content.size()) == static_cast<la_ssize_t>(content.size());
    // Freed before the check, which may throw.
    archive_entry_free(e);
    check(ok);
  }
  // Closing writes the ZIP's central directory, so it can fail even after every entry succeeded.
  check(archive_write_close(a) == ARCHIVE_OK);
  archive_write_free(a);
}

SmallFileSystem::SmallFileSystem(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  mounted_ = ::geteuid() == 0 &&
             ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unhooks the mount at once, even with files in it still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::resize(const std::string& size) const {
  // A remount keeps the files; a size below what they already use is refused and gives false.
  return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size + ",mode=0700").c_str()) == 0;
}

}  // namespace quorvik::test
