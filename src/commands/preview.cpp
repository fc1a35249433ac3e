#include "commands/preview.h"

#include "commands/records.h"
#include "platform/fd.h"
#include "util/encoding.h"
#include "util/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <span>

namespace quorvik {

std::vector<std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  auto finish = [&] {
    fields.push_back(utf8_trim(current));
    current.clear();
    return fields.size() < CSV_PREVIEW_FIELDS;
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
      if (!finish()) return fields;
    } else {
      current.push_back(c);
    }
  }
  finish();
  return fields;
}

bool CsvPreview::feed(std::string_view chunk) {
  if (!utf8_.feed(chunk)) return false;
  while (!chunk.empty()) {
    if (lines_.size() >= CSV_PREVIEW_LINES) {
      total_ += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      open_line_ = chunk.back() != '\n';
      break;
    }
    const size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      keep(chunk);
      open_line_ = true;
      break;
    }
    keep(chunk.substr(0, lf));
    end_line();
    chunk.remove_prefix(lf + 1);
  }
  return true;
}

bool CsvPreview::finish() {
  if (open_line_) end_line();
  return utf8_.finish();
}

void CsvPreview::keep(std::string_view part) {
  const size_t room = CSV_PREVIEW_ROW_BYTES + 1 - std::min(current_.size(), CSV_PREVIEW_ROW_BYTES + 1);
  current_.append(part.substr(0, room));
}

// Called for every line while lines are kept (the counting of the others needs no line).
void CsvPreview::end_line() {
  ++total_;
  open_line_ = false;
  std::string line = std::move(current_);
  current_.clear();
  if (lines_.size() >= CSV_PREVIEW_LINES) return;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > CSV_PREVIEW_ROW_BYTES) {
    size_t cut = CSV_PREVIEW_ROW_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  lines_.push_back(std::move(line));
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
// read, and never more than the limit plus one byte. The content is consumed as it is
// read: an image into its data URI, a CSV text into its preview.
struct FileLook {
  std::optional<uint64_t> size;  // a regular file's size (bytes read when it grew)
  bool read = false;             // the content was read whole
  std::string read_error;        // why it was not
  std::string data_uri;          // an image's
  CsvPreview csv;                // a CSV file's
  bool csv_utf8 = true;
};

enum class Want { Size, Image, Csv };

FileLook look_at_file(const std::string& path, Want want, std::string_view mime) {
  FileLook look;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) {
    look.read_error = errno_error().message;
    return look;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    look.read_error = errno_error().message;
    return look;
  }
  if (!S_ISREG(st.st_mode)) {
    look.read_error = "Not a regular file";
    return look;
  }
  look.size = static_cast<uint64_t>(st.st_size);
  if (want == Want::Size || *look.size > MAX_PREVIEW_BYTES) return look;

  if (want == Want::Image) {
    const std::string prefix = fmt::format("data:{};base64,", mime);
    // Encoded straight into the buffer the bridge's reply is written in.
    look.data_uri.reserve(prefix.size() + (*look.size + 2) / 3 * 4 + REPLY_ENVELOPE_ROOM);
    look.data_uri.append(prefix);
  }
  // Each piece but the last fills the buffer, a multiple of 3 bytes, so the Base64 of the
  // pieces is that of the whole file.
  std::vector<unsigned char> buf(3 * 21'846);
  uint64_t total = 0;
  bool at_end = false;
  while (!at_end && total <= MAX_PREVIEW_BYTES) {
    size_t filled = 0;
    while (filled < buf.size()) {
      const ssize_t n = fd.read(buf.data() + filled, buf.size() - filled);
      if (n < 0) {
        look.read_error = errno_error().message;
        return look;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      filled += static_cast<size_t>(n);
    }
    total += filled;
    if (total > MAX_PREVIEW_BYTES) break;
    const std::span<const unsigned char> piece(buf.data(), filled);
    if (want == Want::Image) {
      base64_append(look.data_uri, piece);
    } else if (look.csv_utf8 && !look.csv.feed({reinterpret_cast<const char*>(piece.data()), piece.size()})) {
      look.csv_utf8 = false;
      break;
    }
  }
  if (total > MAX_PREVIEW_BYTES) {
    look.size = total;  // grew past the limit since fstat
    look.data_uri = {};
    return look;
  }
  if (want == Want::Csv && look.csv_utf8) look.csv_utf8 = look.csv.finish();
  look.read = true;
  return look;
}

}  // namespace

// The answers are records whose keys stand in byte order, as a map would write them.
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
  const Want want = mime ? Want::Image : ext == "csv" ? Want::Csv : Want::Size;
  auto job = [path, want, mime = std::string(mime.value_or(""))] { return look_at_file(path, want, mime); };
  auto looking = run_blocking(pool, std::move(job));
  FileLook look = co_await std::move(looking);

  if (look.size && *look.size > MAX_PREVIEW_BYTES)
    co_return Error(fmt::format("File too large for preview ({:.1f} MB). Maximum is 50 MB.",
                                static_cast<double>(*look.size) / 1048576.0));

  OrderedJson out = OrderedJson::object();
  if (mime) {
    if (!look.read) co_return Error(fmt::format("Failed to read file: {}", look.read_error));
    // The URI goes in once the record has all its members: a record's members move by
    // copy when it grows, and a copy of the URI would lose the room kept for the reply.
    out["data_uri"] = nullptr;
    out["file_extension"] = ext;
    out["file_type"] = "image";
    out["data_uri"] = std::move(look.data_uri);
  } else if (ext == "pdf") {
    out["file_path"] = path;
    out["file_type"] = "pdf";
  } else if (ext == "csv") {
    if (!look.read) co_return Error(fmt::format("Failed to read CSV file: {}", look.read_error));
    if (!look.csv_utf8) co_return Error("Failed to read CSV file: stream did not contain valid UTF-8");
    OrderedJson rows = OrderedJson::array();
    for (const auto& line : look.csv.lines()) rows.push_back(split_csv_line(line));
    out["file_type"] = "csv";
    out["preview_lines"] = static_cast<uint64_t>(rows.size());
    out["rows"] = std::move(rows);
    out["total_lines"] = look.csv.total_lines();
  } else {
    out["file_extension"] = ext;
    out["file_path"] = path;
    out["file_type"] = "unsupported";
  }
  co_return std::move(out);  // the data URI is not copied on its way out
}

}  // namespace quorvik
