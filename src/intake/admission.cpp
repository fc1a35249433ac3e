/*
 * Decides by name and file type which paths are taken in, and lists the accepted files of a
 * folder. Both listings put each entry through is_accepted_file, which tests the name before it
 * asks the file system. The recursive listing also carries a set of directory identities down
 * through collect_into, so that links cannot lead it into the same directory twice. Errors from
 * the file system do not reach the caller: they end or shorten a listing.
 */
#include "intake/admission.h"

#include "util/utf8.h"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvik {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> SUPPORTED_EXTENSIONS = {
    "pdf", "jpg", "jpeg", "png", "tif", "tiff", "heic", "heif", "webp",
    "csv", "xls", "xlsx", "xml", "zip"};
// The array size must match the list: a spare slot would be an empty suffix, which every name ends
// with, so every file would be ignored.
constexpr std::array<std::string_view, 3> IGNORED_SUFFIXES = {".tmp", ".partial", ".crdownload"};
constexpr std::array<std::string_view, 4> IGNORED_NAMES = {"desktop.ini", ".gitkeep", ".ds_store",
                                                          "thumbs.db"};

// The last component when it is a plain name: "/", "", "." and ".." have none.
std::optional<std::string_view> plain_name_of(const fs::path& path) {
  // The returned view points into `path`, so the path must outlive it.
  std::string_view p = path.native();
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter `s` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using DirId = std::pair<dev_t, ino_t>;

std::optional<DirId> dir_id(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link to a directory yields the identity of its target, however it is
  // reached.
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

void collect_into(const fs::path& folder, std::set<DirId>& entered, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (auto id = dir_id(p)) {
      // Identities stay in `entered` after the visit, so a directory reachable by two routes is
      // listed once, under the path met first.
      if (entered.insert(*id).second) collect_into(p, entered, out);
      continue;
    }
    if (is_accepted_file(p)) out.push_back(p);
  }
}

}  // namespace

bool is_supported_extension(const fs::path& path) {
  auto name = plain_name_of(path);
  if (!name) return false;
  auto dot = name->rfind('.');
  // ".pdf" has its last dot at 0 and so no extension, while "scan.PDF" has it at 4 and gives
  // "PDF", lower-cased below to match the list.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name->substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  std::string lower = utf8_lower(ext);
  for (auto accepted : SUPPORTED_EXTENSIONS)
    if (lower == accepted) return true;
  return false;
}

bool is_ignored_file(const fs::path& path) {
  auto name = plain_name_of(path);
  if (!name) return true;
  // A name that is not text (a legacy code page, say) is still a user's document: its
  // readable parts decide, so it is never dropped for its encoding alone.
  std::string lower = utf8_lower(is_valid_utf8(*name) ? std::string(*name) : lossy_utf8(*name));
  // Nothing readable is left to judge, so the name is not ignored; this also keeps front() off an
  // empty string.
  if (lower.empty()) return false;
  if (lower.front() == '.' || lower.front() == '~') return true;
  for (auto suffix : IGNORED_SUFFIXES)
    if (ends_with(lower, suffix)) return true;
  for (auto ignored : IGNORED_NAMES)
    if (lower == ignored) return true;
  return false;
}

bool is_accepted_file(const fs::path& path) {
  // The name tests come first only because they are cheaper than the stat.
  if (!is_supported_extension(path) || is_ignored_file(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> list_folder_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_accepted_file(it->path())) out.push_back(it->path());
  }
  return out;
}

std::vector<fs::path> collect_files_recursive(const fs::path& folder) {
  std::vector<fs::path> out;
  std::set<DirId> entered;
  // The starting folder counts as entered, so a link back to it from below is not followed.
  if (auto id = dir_id(folder)) entered.insert(*id);
  collect_into(folder, entered, out);
  return out;
}

std::string file_name_of(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "unknown";
  return name;
}

std::string file_extension_of(const fs::path& path) {
  // Unlike is_supported_extension, this takes a leading dot as a separator, so ".pdf" gives "pdf";
  // a path ending in a slash has an empty filename and gives "".
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // Only the extension need be text: "Rechnung-M\xfcller.pdf" is a PDF all the same.
  std::string extension = name.substr(dot + 1);
  return is_valid_utf8(extension) ? extension : "";
}

}  // namespace quorvik
