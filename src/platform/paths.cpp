/*
 * Builds per-user paths from environment variables and prepares folders that other users cannot
 * enter. The path lookups touch no disk; the folder functions create first, then inspect what is
 * really there, so an existing folder passes the same checks as a new one. Failures come back as
 * error results, and ownership is checked before a mode is changed.
 */
#include "platform/paths.h"

#include "platform/fd.h"
#include "util/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorvik {
namespace {

auto logger() { return get_logger("quorvik_desktop_lib::paths"); }

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise app_data_dir would build a path relative to the
  // working directory.
  if (!h || !*h) return std::nullopt;
  return std::filesystem::path(h);
}

Result<std::filesystem::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and the HOME fallback applies.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / APP_IDENTIFIER;
  auto home = home_dir();
  if (!home) return Error("neither XDG_DATA_HOME nor HOME is set");
  return *home / ".local" / "share" / APP_IDENTIFIER;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Parents get the default mode under the umask; only the last folder is made with 0700.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return Error(ec.message());
  // EEXIST says only that the name is taken, so the stat below, which follows links, decides
  // whether it is a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(std::strerror(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error("not a directory");
  return {};
}

Result<void> make_data_dir_private(const std::filesystem::path& dir) {
  if (auto made = create_private_dir(dir); !made) return made;
  const uid_t self = ::geteuid();
  // Followed: the folder may be a link the user made to another disk.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return errno_error();
  if (st.st_uid != self) return Error(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return errno_error();
    logger()->warn("The data folder {} was open to other users (mode {:o}); it is now private to this user",
                   dir.string(), st.st_mode & 0777);
  }
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) entries.push_back(entry.path());
  if (ec) return Error(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  // Runs after the folder itself is closed, so other users can no longer add entries during the
  // checks.
  for (const auto& entry : entries) {
    struct stat est{};
    if (::lstat(entry.c_str(), &est) != 0) continue;  // gone meanwhile
    if (est.st_uid != self) {
      return Error(fmt::format("{} belongs to another user, who may have put it there while the folder was open to "
                               "others: move it out of the folder, then start again",
                               entry.string()));
    }
    // Links are skipped because chmod would change their target. The mask keeps the owner's bits:
    // 0644 becomes 0600, 0755 becomes 0700.
    if (S_ISREG(est.st_mode) && (est.st_mode & 077) != 0 && ::chmod(entry.c_str(), est.st_mode & 0700) != 0) {
      return Error(fmt::format("cannot make {} private: {}", entry.string(), std::strerror(errno)));
    }
  }
  return {};
}

Result<void> ensure_private_dir_no_follow(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error();
  struct stat st{};
  // Unlike stat, lstat sees a link itself; this must precede the chmod, which follows links.
  if (::lstat(dir.c_str(), &st) != 0) return errno_error();
  if (S_ISLNK(st.st_mode)) return Error(dir.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return Error(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno_error();
  return {};
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace quorvik
