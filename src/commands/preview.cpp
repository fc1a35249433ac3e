#include "commands/preview.h"

#include "commands/records.h"
#include "util/encoding.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

namespace quorvik {

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  auto finish = [&] {
    fields.push_back(utf8_trim(current));
    current.clear();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          current.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        current.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      finish();
    } else {
      current.push_back(c);
    }
  }
  finish();
  return fields;
}

namespace {

std::optional<std::string_view> image_mime(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "tiff") return "image/tiff";
  return std::nullopt;
}

// What one look at the file gives. The file is opened once and never waited on (a FIFO or
// a device in its place neither blocks nor streams without end); only a regular file is
// read, and never more than the limit plus one byte.
struct FileLook {
  std::optional<uint64_t> size;          // a regular file's size (bytes read when it grew)
  std::optional<std::string> content;    // when asked for and readable
  std::string read_error;                // why the content could not be read
};

FileLook look_at_file(const std::string& path, bool want_content) {
  FileLook look;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    look.read_error = std::error_code(errno, std::generic_category()).message();
    return look;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    look.read_error = std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return look;
  }
  if (!S_ISREG(st.st_mode)) {
    look.read_error = "Not a regular file";
    ::close(fd);
    return look;
  }
  look.size = static_cast<uint64_t>(st.st_size);
  if (want_content && *look.size <= MAX_PREVIEW_BYTES) {
    std::string data;
    data.reserve(static_cast<size_t>(*look.size));
    char buf[65536];
    while (data.size() <= MAX_PREVIEW_BYTES) {
      const size_t want = std::min<size_t>(sizeof buf, MAX_PREVIEW_BYTES + 1 - data.size());
      ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        look.read_error = std::error_code(errno, std::generic_category()).message();
        ::close(fd);
        return look;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (data.size() > MAX_PREVIEW_BYTES)
      look.size = data.size();  // grew past the limit since fstat
    else
      look.content = std::move(data);
  }
  ::close(fd);
  return look;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

Task<Result<OrderedJson>> get_file_preview(AppStatePtr state, asio::thread_pool& pool, std::string entry_id) {
  auto entry = co_await state->history_repo.get_entry_file(std::move(entry_id));
  if (!entry) co_return map_entry_not_found(std::move(entry).error());
  const std::string path = entry->file_path;

  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found)
    co_return Error(fmt::format("File no longer exists at: {}. It may have been moved or deleted.", path));

  const std::string ext = utf8_lower(entry->file_extension);
  const auto mime = image_mime(ext);
  const bool want_content = mime.has_value() || ext == "csv";
  auto job = [path, want_content] { return look_at_file(path, want_content); };
  auto looking = run_blocking(pool, std::move(job));
  FileLook look = co_await std::move(looking);

  if (look.size && *look.size > MAX_PREVIEW_BYTES)
    co_return Error(fmt::format("File too large for preview ({:.1f} MB). Maximum is 50 MB.",
                                static_cast<double>(*look.size) / 1048576.0));

  Json out = Json::object();
  if (mime) {
    if (!look.content) co_return Error(fmt::format("Failed to read file: {}", look.read_error));
    out["data_uri"] = fmt::format("data:{};base64,{}", *mime, base64_encode(as_bytes(*look.content)));
    out["file_extension"] = ext;
    out["file_type"] = "image";
  } else if (ext == "pdf") {
    out["file_path"] = path;
    out["file_type"] = "pdf";
  } else if (ext == "csv") {
    if (!look.content) co_return Error(fmt::format("Failed to read CSV file: {}", look.read_error));
    if (!is_valid_utf8(*look.content))
      co_return Error("Failed to read CSV file: stream did not contain valid UTF-8");
    const auto lines = split_lines(*look.content);
    Json rows = Json::array();
    for (size_t i = 0; i < lines.size() && i < CSV_PREVIEW_LINES; ++i) rows.push_back(split_csv_line(lines[i]));
    out["file_type"] = "csv";
    out["preview_lines"] = static_cast<uint64_t>(rows.size());
    out["rows"] = std::move(rows);
    out["total_lines"] = static_cast<uint64_t>(lines.size());
  } else {
    out["file_extension"] = ext;
    out["file_path"] = path;
    out["file_type"] = "unsupported";
  }
  co_return to_ordered(out);
}

}  // namespace quorvik
