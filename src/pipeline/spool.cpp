#include "pipeline/spool.h"

#include "platform/fd.h"
#include "platform/paths.h"
#include "util/encoding.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvik {

namespace fs = std::filesystem;

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;

}  // namespace

Result<fs::path> default_spool_dir() {
  auto data = app_data_dir();
  if (!data) return std::move(data).error();
  return *data / "spool";
}

bool is_spool_path(const fs::path& spool, const fs::path& path) {
  if (spool.empty()) return false;
  const auto p = path.lexically_normal();
  return p.has_filename() && p.parent_path().parent_path() == spool.lexically_normal() &&
         p.parent_path().filename() != "..";
}

namespace {

// The copy's name: the file's own name as text; "file" when that is no usable name.
std::string spool_name(const fs::path& file) {
  std::string name = lossy_utf8(file.filename().native());
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return "file";
  return name;
}

}  // namespace

namespace {

Error no_space(uint64_t needed) {
  return Error(SPOOL_NO_SPACE_MESSAGE, Error(fmt::format("{} needed, the disk is full", mib_text(needed))));
}

// 0, or the errno of the failed mkdir or rename (the slot then goes again).
int move_to_new_slot(const fs::path& spool, const fs::path& file, fs::path& target) {
  const auto slot = spool / uuid_v4();
  if (::mkdir(slot.c_str(), 0700) != 0) return errno;
  target = slot / spool_name(file);
  if (::rename(file.c_str(), target.c_str()) == 0) return 0;
  const int err = errno;
  std::error_code ec;
  fs::remove(slot, ec);
  return err;
}

}  // namespace

Result<fs::path> spool_file(const fs::path& spool, const fs::path& file, std::string_view expected_hash,
                            const FreeSpaceProbe& room) {
  if (spool.empty()) return Error("Failed to spool file", Error("no spool folder"));
  const fs::path* dir = &spool;
  if (auto r = create_private_dir(*dir); !r) return Error("Failed to spool file", std::move(r).error());
  if (auto r = ensure_private_dir_no_follow(*dir); !r) return Error("Failed to spool file", std::move(r).error());
  if (!file.has_filename()) return Error("Failed to spool file", Error("no file name"));

  // Opened as admission took it: a link in a watched folder is the document it names (the
  // digest below proves the copy holds the fingerprinted bytes, wherever they lie).
  struct stat in_st {};
  auto opened = open_regular_file(file.c_str(), Links::Follow, &in_st);
  if (!opened) return Error("Failed to spool file", std::move(opened).error());
  Fd in = std::move(*opened);
  // A copy that cannot fit is refused before it fills the disk that the database needs.
  const auto needed = static_cast<uint64_t>(in_st.st_size);
  Fd spool_dir(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!spool_dir.ok()) return Error("Failed to spool file", errno_error());
  auto reserved = reserve_disk_space(spool_dir.get(), needed, SPOOL_SPACE_RESERVE, room);
  if (!reserved) return Error(SPOOL_NO_SPACE_MESSAGE, std::move(reserved).error());
  const auto slot = *dir / uuid_v4();
  if (::mkdir(slot.c_str(), 0700) != 0) return Error("Failed to spool file", errno_error());
  const auto target = slot / spool_name(file);
  auto give_up = [&](Error e) {
    std::error_code ec;
    fs::remove_all(slot, ec);
    return e;
  };
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return give_up(Error("Failed to spool file", errno_error()));
  Sha256 digest;
  std::vector<char> buf(COPY_CHUNK);
  for (uint64_t copied = 0;;) {
    const ssize_t n = in.read(buf.data(), buf.size());
    if (n < 0) return give_up(Error("Failed to spool file", errno_error()));
    if (n == 0) break;
    // Bytes past the size it was opened with were not fingerprinted, and were not reserved.
    copied += static_cast<uint64_t>(n);
    if (copied > needed) return give_up(Error(SPOOL_CHANGED_MESSAGE));
    if (!write_all(out.get(), buf.data(), static_cast<size_t>(n)))
      return give_up(errno == ENOSPC || errno == EDQUOT ? no_space(needed)
                                                        : Error("Failed to spool file", errno_error()));
    reserved->wrote(static_cast<uint64_t>(n));
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  // The file was rewritten after it was fingerprinted: its row names bytes that are gone.
  if (hex_lower(digest.finish()) != expected_hash) return give_up(Error(SPOOL_CHANGED_MESSAGE));
  // The queue may hold this copy across a restart: make it durable before handing it out.
  if (::fsync(out.get()) != 0 || !out.close()) return give_up(Error("Failed to spool file", errno_error()));
  return target;
}

Result<fs::path> move_into_spool(const fs::path& spool, const fs::path& file, std::string_view expected_hash) {
  if (spool.empty()) return Error("Failed to spool file", Error("no spool folder"));
  if (auto r = create_private_dir(spool); !r) return Error("Failed to spool file", std::move(r).error());
  if (auto r = ensure_private_dir_no_follow(spool); !r) return Error("Failed to spool file", std::move(r).error());
  if (!file.has_filename()) return Error("Failed to spool file", Error("no file name"));
  {
    // Kept across a restart like any spooled copy: on disk before it is handed out. The
    // program's own file: a link in its place is refused.
    auto in = open_regular_file(file.c_str(), Links::Refuse);
    if (!in) return Error("Failed to spool file", std::move(in).error());
    if (::fsync(in->get()) != 0) return Error("Failed to spool file", errno_error());
  }
  fs::path target;
  const int err = move_to_new_slot(spool, file, target);
  if (err == 0) return target;
  if (err == EXDEV) return spool_file(spool, file, expected_hash);
  return Error("Failed to spool file", Error(std::strerror(err)));
}

Result<fs::path> move_into_new_slot(const fs::path& spool, const fs::path& file) {
  if (!file.has_filename()) return Error("Failed to spool file", Error("no file name"));
  fs::path target;
  const int err = move_to_new_slot(spool, file, target);
  if (err != 0) return Error("Failed to spool file", Error(std::strerror(err)));
  return target;
}

Result<void> remove_spool_file(const fs::path& spool, const fs::path& path) {
  if (!is_spool_path(spool, path)) return Error("Failed to remove spool file", Error("not a spool file"));
  const auto p = path.lexically_normal();
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Error("Failed to remove spool file", errno_error());
  if (::rmdir(p.parent_path().c_str()) != 0 && errno != ENOENT)
    return Error("Failed to remove spool file", errno_error());
  return {};
}

size_t remove_unlisted_spool_files(const fs::path& dir, const std::set<std::string>& kept) {
  std::set<fs::path> kept_slots;
  for (const auto& path : kept) kept_slots.insert(fs::path(path).lexically_normal().parent_path());
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;  // no spool yet
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!kept_slots.contains(it->path().lexically_normal())) stale.push_back(it->path());
  }
  // remove_all takes a link itself away, never what it points to.
  for (const auto& slot : stale)
    if (fs::remove_all(slot, ec) > 0 && !ec) ++removed;
  return removed;
}

}  // namespace quorvik
