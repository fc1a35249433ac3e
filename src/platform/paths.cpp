#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvik {

std::optional<std::filesystem::path> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::filesystem::path(h);
}

Result<std::filesystem::path> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / APP_IDENTIFIER;
  auto home = home_dir();
  if (!home) return Error("neither XDG_DATA_HOME nor HOME is set");
  return *home / ".local" / "share" / APP_IDENTIFIER;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return Error(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(std::strerror(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return Error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error("not a directory");
  return {};
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace quorvik
