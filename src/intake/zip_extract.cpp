#include "intake/zip_extract.h"

#include "intake/admission.h"
#include "intake/archived_documents.h"
#include "pipeline/classifier.h"
#include "db/failed_archive_repository.h"
#include "pipeline/dedup.h"
#include "intake/deflate64.h"
#include "intake/folder_sync.h"
#include "platform/disk_space.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "pipeline/spool.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/time.h"
#include "util/utf8.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace quorvik {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("quorvik_desktop_lib::zip_extract"); }

constexpr size_t COPY_CHUNK = 64 * 1024;

// The cause of a failure to write an unpacked file: this machine's, not the archive's.
constexpr const char* DISK_WRITE_FAILURE = "cannot write the unpacked file";

// A failed write or create of an unpacked file, from errno: a full disk (or quota) is told
// as such, so the step can wait for space instead of calling the archive broken.
Error disk_error() {
  const int err = errno;
  Error cause = errno_error();
  if (err == ENOSPC || err == EDQUOT) return Error(NO_SPACE_MESSAGE, std::move(cause));
  return Error(DISK_WRITE_FAILURE, std::move(cause));
}

constexpr uint32_t SIG_LOCAL = 0x04034b50;
constexpr uint32_t SIG_CENTRAL = 0x02014b50;
constexpr uint32_t SIG_END = 0x06054b50;
constexpr uint32_t SIG_END64 = 0x06064b50;
constexpr uint32_t SIG_END64_LOCATOR = 0x07064b50;

constexpr uint16_t FLAG_ENCRYPTED = 1u << 0;
constexpr uint16_t FLAG_STRONG_ENCRYPTION = 1u << 6;
constexpr uint16_t FLAG_UTF8 = 1u << 11;
constexpr uint16_t METHOD_DEFLATE64 = 9;
constexpr uint16_t METHOD_AES = 99;
// Methods read here: stored, Deflate, Deflate64 (our decoder), BZIP2, LZMA, Zstandard,
// XZ, PPMd (libarchive).
constexpr std::array<uint16_t, 8> READABLE_METHODS = {0, 8, 9, 12, 14, 93, 95, 98};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Reads exactly n bytes at `offset`; false on a read error or the end of the file.
bool read_at(int fd, uint64_t offset, void* buf, size_t n) {
  auto* out = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One record of the central directory, with the fields extraction needs.
struct CentralEntry {
  std::string name;  // UTF-8, cut at the first NUL as every C reader sees it
  uint16_t made_by = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t external_attrs = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;  // corrected for data prepended to the archive

  bool encrypted() const {
    return (flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) != 0 || method == METHOD_AES;
  }
  // Unix file type from the external attributes of archives made on Unix; 0 when unknown.
  unsigned unix_type() const { return (made_by >> 8) == 3 ? (external_attrs >> 16) & S_IFMT : 0; }
};

Error archive_error(std::string reason) { return Error("Failed to read ZIP archive", Error(std::move(reason))); }

Error limit_error(const char* reason) { return Error(EXTRACTION_LIMIT_MESSAGE, Error(reason)); }

// Applies the zip64 sizes and offset and the Info-ZIP Unicode path of an extra field.
void apply_extra(CentralEntry& e, const uint8_t* p, size_t n, std::string_view raw_name,
                 std::optional<std::string>& unicode_name, bool& malformed) {
  size_t pos = 0;
  while (pos + 4 <= n) {
    const uint16_t id = le16(p + pos);
    const uint16_t size = le16(p + pos + 2);
    pos += 4;
    if (pos + size > n) break;  // trailing padding: ignore what does not parse
    const uint8_t* d = p + pos;
    if (id == 0x0001) {
      size_t k = 0;
      auto take = [&](uint64_t& field, bool wanted) {
        if (!wanted) return;
        if (k + 8 > size) {
          malformed = true;
          return;
        }
        field = le64(d + k);
        k += 8;
      };
      take(e.uncompressed_size, e.uncompressed_size == 0xFFFFFFFFu);
      take(e.compressed_size, e.compressed_size == 0xFFFFFFFFu);
      take(e.local_offset, e.local_offset == 0xFFFFFFFFu);
    } else if (id == 0x7075 && size >= 5 && d[0] == 1) {
      // Only valid while it still describes the name stored beside it.
      if (le32(d + 1) == crc32_update(0, raw_name.data(), raw_name.size()))
        unicode_name = std::string(reinterpret_cast<const char*>(d + 5), size - 5);
    }
    pos += size;
  }
}

// Names without the UTF-8 flag or a Unicode path field are in the writer's code page,
// which the archive does not record: 437, the format's own, unless the names read in 932
// (Japanese Windows) and one of them holds a double-byte character ending in 0x5C. Read in
// 437, that byte is a backslash that cuts the name at a folder that is not there
// ("一覧表.pdf" would become ".pdf", a hidden file, and be skipped). A name that
// holds such a character is read in 932 wherever it reads so, whatever the others do.
void decode_legacy_names(std::vector<CentralEntry>& entries, const std::vector<size_t>& legacy) {
  auto is_ascii = [](const std::string& raw) {
    return std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  std::vector<std::optional<std::string>> in_932(legacy.size());
  bool any_cut = false, all_read = true;
  for (size_t k = 0; k < legacy.size(); ++k) {
    const std::string& raw = entries[legacy[k]].name;
    if (is_ascii(raw)) continue;  // the same text in every code page
    in_932[k] = cp932_to_utf8(raw);
    all_read = all_read && in_932[k];
    any_cut = any_cut || cp932_has_backslash_trail(raw);
  }
  for (size_t k = 0; k < legacy.size(); ++k) {
    std::string& name = entries[legacy[k]].name;
    if (is_ascii(name)) continue;
    const bool read_932 = in_932[k] && ((any_cut && all_read) || cp932_has_backslash_trail(name));
    name = read_932 ? std::move(*in_932[k]) : cp437_to_utf8(name);
  }
}

// The offset of the first central-directory, end or zip64-end signature at or after
// `from`, read in blocks (a self-extractor's stub can be many MiB long).
Result<uint64_t> find_first_signature(int fd, uint64_t from, uint64_t file_size) {
  constexpr size_t BLOCK = 64 * 1024;
  std::vector<uint8_t> buf(BLOCK + 3);
  for (uint64_t at = from; at + 4 <= file_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), file_size - at));
    if (!read_at(fd, at, buf.data(), n)) return archive_error("central directory not found");
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (buf[i] != 'P' || buf[i + 1] != 'K') continue;
      const uint32_t s = le32(buf.data() + i);
      if (s == SIG_CENTRAL || s == SIG_END || s == SIG_END64) return at + i;
    }
    // The last three bytes start the next block, so a signature across the seam is found.
    at += n - 3;
  }
  return archive_error("central directory not found");
}

// Reads the central directory as libarchive's seekable reader finds it, so that both
// agree on each entry's local header offset.
Result<std::vector<CentralEntry>> read_central_directory(int fd, uint64_t file_size, uint64_t max_entries) {
  if (file_size < 22) return archive_error("file too small to be a ZIP archive");
  const uint64_t tail = std::min<uint64_t>(file_size, 22 + 0xFFFF);
  std::vector<uint8_t> buf(tail);
  if (!read_at(fd, file_size - tail, buf.data(), tail)) return archive_error("cannot read the end of the file");
  std::optional<uint64_t> eocd;
  for (uint64_t i = tail - 22 + 1; i-- > 0;) {
    if (le32(buf.data() + i) == SIG_END) {
      eocd = file_size - tail + i;
      break;
    }
  }
  if (!eocd) return archive_error("no end of central directory record");
  const uint8_t* end = buf.data() + (*eocd - (file_size - tail));
  uint64_t disk = le16(end + 4);
  uint64_t cd_disk = le16(end + 6);
  uint64_t cd_offset = le32(end + 16);
  uint64_t cd_end = *eocd;
  uint64_t recorded_count = le16(end + 10);

  // A ZIP64 locator right before the classic record names the ZIP64 end record, whose
  // fields are the true ones: it is read before any classic field is judged, since a
  // writer may set those (disk numbers too) to all ones, meaning "see ZIP64".
  if (*eocd >= 20) {
    uint8_t loc[20];
    if (read_at(fd, *eocd - 20, loc, 20) && le32(loc) == SIG_END64_LOCATOR) {
      const uint64_t rec_at = le64(loc + 8);
      uint8_t rec[56];
      if (*eocd < 20 + 56 || rec_at > *eocd - 20 - 56 || !read_at(fd, rec_at, rec, 56) || le32(rec) != SIG_END64)
        return archive_error("bad zip64 end of central directory");
      if (le32(loc + 4) != 0 || le32(loc + 16) > 1) return archive_error("split archives are not supported");
      disk = le32(rec + 16);
      cd_disk = le32(rec + 20);
      recorded_count = le64(rec + 32);
      cd_offset = le64(rec + 48);
      cd_end = rec_at;
    }
  }
  if (disk != 0 || cd_disk != 0) return archive_error("split archives are not supported");
  if (cd_offset > cd_end) return archive_error("central directory offset out of range");

  // Data prepended to the archive (a self-extractor stub) shifts every recorded offset:
  // the central directory really starts at the first signature at or after its record.
  auto found = find_first_signature(fd, cd_offset, file_size);
  if (!found) return std::move(found).error();
  const uint64_t cd_start = *found;
  const uint64_t correction = cd_start - cd_offset;

  std::vector<CentralEntry> entries;
  std::vector<size_t> legacy;  // entries whose names are in the writer's code page
  uint64_t pos = cd_start;
  std::vector<uint8_t> var;
  for (;;) {
    uint8_t h[46];
    if (!read_at(fd, pos, h, 4)) return archive_error("truncated central directory");
    const uint32_t s = le32(h);
    if (s == SIG_END || s == SIG_END64) break;
    if (s != SIG_CENTRAL) return archive_error("invalid central directory signature");
    if (entries.size() >= max_entries) return limit_error("too many entries in the archive");
    if (!read_at(fd, pos, h, 46)) return archive_error("truncated central directory");
    CentralEntry e;
    e.made_by = le16(h + 4);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.external_attrs = le32(h + 38);
    e.local_offset = le32(h + 42);
    var.resize(name_len + extra_len);
    if (!var.empty() && !read_at(fd, pos + 46, var.data(), var.size()))
      return archive_error("truncated central directory");
    const std::string_view raw(reinterpret_cast<const char*>(var.data()), name_len);
    std::optional<std::string> unicode_name;
    bool malformed = false;
    apply_extra(e, var.data() + name_len, extra_len, raw, unicode_name, malformed);
    if (malformed) return archive_error("malformed zip64 field");
    e.local_offset += correction;
    if (e.flags & FLAG_UTF8) {
      e.name = lossy_utf8(raw);
    } else if (unicode_name) {
      e.name = lossy_utf8(*unicode_name);
    } else {
      legacy.push_back(entries.size());
      e.name = std::string(raw);  // decoded once every such name is known
    }
    // Cut on the raw bytes too: 0x00 is part of no character in the legacy code pages.
    if (auto nul = e.name.find('\0'); nul != std::string::npos) e.name.resize(nul);
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  // Records missing from the directory would leave their entries silently unread.
  if (entries.size() < recorded_count) return archive_error("the central directory holds fewer records than counted");
  decode_legacy_names(entries, legacy);
  return entries;
}

// What becomes of one entry: a file of this name, or nothing.
struct Plan {
  bool take = false;
  std::string base;  // the name the entry asks for
  std::string name;  // the name it gets
};

// The final component of an entry's name; "" when the entry is a folder, nullopt when
// it has no usable final component.
std::optional<std::string> final_component(const std::string& name, bool& is_folder) {
  is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
  if (is_folder) return std::string();
  const auto cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Names handed out for one extraction folder: "inv.pdf", then "inv (2).pdf", "inv (3).pdf",
// ... Each name remembers where its numbering stopped, so many entries of one name cost
// one step each.
class UniqueNames {
 public:
  std::string take(const std::string& name) {
    std::string candidate = name;
    if (used_.count(candidate)) {
      const auto dot = name.rfind('.');
      const bool has_ext = dot != std::string::npos && dot > 0;
      const std::string stem = has_ext ? name.substr(0, dot) : name;
      const std::string ext = has_ext ? name.substr(dot) : std::string();
      unsigned& n = next_[name];
      if (n < 2) n = 2;
      do candidate = stem + " (" + std::to_string(n++) + ")" + ext;
      while (used_.count(candidate));
    }
    used_.insert(candidate);
    return candidate;
  }

 private:
  std::unordered_set<std::string> used_;
  std::unordered_map<std::string, unsigned> next_;
};

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Writes an entry's content, never more than the size the central directory records: the
// directory's sizes are what the limits and the free-space check were measured against,
// so an entry whose data runs longer (a bomb behind a small recorded size) stops there.
class EntryWriter {
 public:
  EntryWriter(int fd, uint64_t recorded_size, DiskReservation& reserved)
      : fd_(fd), recorded_size_(recorded_size), reserved_(reserved) {}

  Result<void> write(const void* data, size_t n) {
    if (n > recorded_size_ - written_) return Error("the entry's data is longer than its recorded size");
    crc_ = crc32_update(crc_, data, n);
    const bool ok = write_all(fd_, data, n);
    Error failure = ok ? Error() : disk_error();
    reserved_.wrote(n);  // in the disk's own figure now, or never to be written
    if (!ok) return failure;
    written_ += n;
    return {};
  }

  uint64_t written() const { return written_; }
  uint32_t crc() const { return crc_; }

 private:
  int fd_;
  uint64_t recorded_size_;
  DiskReservation& reserved_;
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
};

Error write_failure(const std::string& name, Error cause) {
  if (cause.message == NO_SPACE_MESSAGE) return cause;
  return Error("Failed to write extracted file: " + name, std::move(cause));
}

// Decodes a Deflate64 entry straight from the archive file.
Result<void> copy_deflate64(int fd, uint64_t file_size, const CentralEntry& e, EntryWriter& out) {
  uint8_t h[30];
  if (!read_at(fd, e.local_offset, h, 30) || le32(h) != SIG_LOCAL) return Error("local header not found");
  if (le16(h + 6) & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) return Error("entry is encrypted");
  const uint64_t data_at = e.local_offset + 30 + le16(h + 26) + le16(h + 28);
  if (data_at > file_size || e.compressed_size > file_size - data_at) return Error("entry data runs past the end of the file");
  uint64_t pos = data_at;
  const uint64_t stop = data_at + e.compressed_size;
  const InflateSource source = [&](uint8_t* buf, size_t cap) -> Result<size_t> {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(cap, stop - pos));
    if (n == 0) return size_t{0};
    errno = 0;
    if (!read_at(fd, pos, buf, n)) return errno != 0 ? errno_error() : Error("unexpected end of file");
    pos += n;
    return n;
  };
  const InflateSink sink = [&](const uint8_t* data, size_t n) { return out.write(data, n); };
  auto decoded = inflate64(source, sink);
  if (!decoded) return std::move(decoded).error();
  return {};
}

// What was written must be what the central directory records, whatever the method: a
// reader that stops early (a damaged stream, data cut short) may still report success.
Result<void> check_written(const CentralEntry& e, const EntryWriter& out) {
  if (out.written() != e.uncompressed_size)
    return Error(fmt::format("the entry holds {} bytes where its directory records {}", out.written(),
                             e.uncompressed_size));
  if (out.crc() != e.crc) return Error("CRC mismatch");
  return {};
}

Result<void> copy_with_libarchive(archive* a, EntryWriter& out, std::vector<uint8_t>& buf) {
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      const char* msg = archive_error_string(a);
      return Error(msg ? msg : "cannot read the entry's data");
    }
    if (auto r = out.write(buf.data(), static_cast<size_t>(n)); !r) return r;
  }
}

}  // namespace

Result<std::vector<fs::path>> extract_zip(const fs::path& archive_path, const fs::path& dest_dir,
                                          const ExtractionLimits& limits) {
  struct stat st{};
  auto opened = open_regular_file(archive_path.c_str(), Links::Follow, &st);
  if (!opened) return Error("Failed to open ZIP file", std::move(opened).error());
  Fd fd = std::move(*opened);
  const auto file_size = static_cast<uint64_t>(st.st_size);

  auto listed = read_central_directory(fd.get(), file_size, limits.max_entries);
  if (!listed) return std::move(listed).error();
  const std::vector<CentralEntry>& entries = *listed;

  // An archive of only its end record holds nothing to unpack (libarchive calls it no
  // archive at all).
  if (entries.empty()) return std::vector<fs::path>{};

  // Decide every entry first, in directory order, so names and refusals do not depend
  // on the order in which the data happens to lie in the file.
  std::vector<Plan> plans(entries.size());
  UniqueNames names;
  uint64_t declared_total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const CentralEntry& e = entries[i];
    if (e.encrypted())
      return Error("Failed to read ZIP entry", Error("the entry is encrypted and needs a password"));
    bool is_folder = false;
    auto last = final_component(e.name, is_folder);
    if (is_folder) continue;
    // A FIFO's mode with data behind it is what Info-ZIP records for a file it read from a
    // pipe or standard input: the data is the document. Nothing else but a plain file is made.
    const unsigned type = e.unix_type();
    const bool piped_file = type == S_IFIFO && e.uncompressed_size > 0;
    if (type != 0 && type != S_IFREG && !piped_file) {
      logger()->debug("Skipping ZIP entry {} that is not a regular file", i);
      continue;
    }
    if (std::find(READABLE_METHODS.begin(), READABLE_METHODS.end(), e.method) == READABLE_METHODS.end())
      return Error("Failed to read ZIP entry", Error(fmt::format("unsupported compression method {}", e.method)));
    // A recorded size past a limit fails either way (over the limit, or not the size
    // recorded): refuse it before writing anything.
    if (e.uncompressed_size > limits.max_entry_bytes) return limit_error("an entry is larger than allowed");
    declared_total += e.uncompressed_size;
    if (declared_total > limits.max_total_bytes) return limit_error("the archive unpacks to more than allowed");
    plans[i].take = true;
    plans[i].base = last ? *last : fmt::format("file_{}", i);
    plans[i].name = names.take(plans[i].base);
  }

  // libarchive visits entries in the order of their local headers, one visit per offset.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return entries[x].local_offset < entries[y].local_offset; });
  for (size_t k = 1; k < order.size(); ++k)
    if (entries[order[k]].local_offset == entries[order[k - 1]].local_offset)
      return archive_error("two entries share one local header");

  ArchivePtr a(archive_read_new());
  if (!a) return archive_error("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), fd.get(), COPY_CHUNK) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a.get());
    return archive_error(msg ? msg : "not a ZIP archive");
  }

  Fd dir;
  std::vector<std::optional<fs::path>> written(entries.size());
  std::vector<uint8_t> buf(COPY_CHUNK);
  const FreeSpaceProbe& free_space = limits.free_space ? limits.free_space : FreeSpaceProbe(disk_free_space);
  std::optional<DiskReservation> reserved;
  for (const size_t i : order) {
    const CentralEntry& e = entries[i];
    Plan& plan = plans[i];
    archive_entry* ae = nullptr;
    const int r = archive_read_next_header(a.get(), &ae);
    if (r == ARCHIVE_EOF) return archive_error("fewer entries than the central directory lists");
    if (r == ARCHIVE_FATAL || (r == ARCHIVE_FAILED && plan.take)) {
      const char* msg = archive_error_string(a.get());
      return Error("Failed to read ZIP entry", Error(msg ? msg : "unreadable entry"));
    }
    if (!plan.take) continue;
    if (archive_entry_is_encrypted(ae))
      return Error("Failed to read ZIP entry", Error("the entry is encrypted and needs a password"));
    if (archive_entry_size_is_set(ae) && static_cast<uint64_t>(archive_entry_size(ae)) != e.uncompressed_size)
      return Error("Failed to read ZIP entry", Error("the entry does not match the central directory"));

    if (dir.get() < 0) {
      dir.reset(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) return Error("Failed to create extracted file: " + plan.name, errno_error());
    }
    // Before the first entry, the whole archive's recorded size is reserved beside what the
    // program's other writers (another archive, a spool copy) are about to write, so an
    // archive that cannot fit is refused before anything is written; before each later
    // entry, the disk must still hold what is left, as other programs fill it meanwhile.
    if (!reserved) {
      auto r = reserve_disk_space(dir.get(), declared_total, limits.min_free_bytes, free_space);
      if (!r) return Error(NO_SPACE_MESSAGE, std::move(r).error());
      reserved = std::move(*r);
    } else if (auto fits = reserved->still_fits(dir.get(), limits.min_free_bytes, free_space); !fits) {
      return Error(NO_SPACE_MESSAGE, std::move(fits).error());
    }
    int out_fd = -1;
    for (;;) {
      out_fd = ::openat(dir.get(), plan.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out_fd >= 0 || errno != EEXIST) break;
      // Something not of this archive already has the name: take the next variant.
      plan.name = names.take(plan.base);
    }
    if (out_fd < 0) {
      if (errno == ENOSPC || errno == EDQUOT) return disk_error();  // no inodes left
      return Error("Failed to create extracted file: " + plan.name, errno_error());
    }
    Fd out(out_fd);
    // Nothing of an entry that fails is kept: no part of it may pass for the document.
    auto fail_entry = [&](Error cause) {
      out.close();
      ::unlinkat(dir.get(), plan.name.c_str(), 0);
      return write_failure(plan.name, std::move(cause));
    };
    EntryWriter writer(out.get(), e.uncompressed_size, *reserved);
    auto copied = e.method == METHOD_DEFLATE64 ? copy_deflate64(fd.get(), file_size, e, writer)
                                               : copy_with_libarchive(a.get(), writer, buf);
    if (copied) copied = check_written(e, writer);
    if (!copied) return fail_entry(std::move(copied).error());
    if (!out.close()) return fail_entry(disk_error());
    written[i] = dest_dir / plan.name;
  }

  std::vector<fs::path> paths;
  for (auto& p : written)
    if (p) paths.push_back(std::move(*p));
  return paths;
}

bool is_archive_content_failure(const Error& error) {
  const std::string& m = error.message;
  if (m == "Failed to read ZIP archive" || m == "Failed to read ZIP entry" || m == EXTRACTION_LIMIT_MESSAGE) return true;
  if (m.rfind("Failed to write extracted file: ", 0) != 0) return false;
  for (auto c = error.cause; c; c = c->cause)
    if (c->message == DISK_WRITE_FAILURE) return false;
  return true;
}

bool is_space_failure(const Error& error) { return error.message == NO_SPACE_MESSAGE; }

std::string nested_archive_note(const std::string& archive_name, const std::string& entry_name) {
  return archive_name + ": " + entry_name + " is an archive inside an archive \u2014 extract it yourself";
}

bool is_password_failure(const Error& error) {
  for (auto c = error.cause; c; c = c->cause) {
    const std::string lower = utf8_lower(c->message);
    if (lower.find("password") != std::string::npos || lower.find("encrypted") != std::string::npos) return true;
  }
  return false;
}

// ---- extraction root ----

fs::path extraction_root(const fs::path& data_dir) { return data_dir / EXTRACTION_DIR_NAME; }

Result<fs::path> create_extraction_dir(const fs::path& data_dir) {
  if (!data_dir.is_absolute()) return Error("no data folder to unpack archives in");
  const auto root = extraction_root(data_dir);
  if (auto r = ensure_private_dir_no_follow(root); !r) return std::move(r).error();
  auto dir = root / uuid_v4();
  if (::mkdir(dir.c_str(), 0700) != 0) return errno_error();
  return dir;
}

// ---- the archive step of folder sync ----

namespace {

// The step is one of the sync engine's operations and logs as such.
auto engine_logger() { return get_logger("quorvik_desktop_lib::sync_engine"); }

// The archive as it is when it is unpacked, which its entries' rows are known by; its size
// and time are unknown when it cannot be looked at.
ArchiveEntryOrigin archive_as_it_is(const fs::path& archive_path) {
  ArchiveEntryOrigin origin;
  origin.archive_path = archive_path;
  struct stat st {};
  if (::stat(archive_path.c_str(), &st) == 0) {
    origin.archive_size = st.st_size;
    origin.archive_modified_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return origin;
}

// What came of the blocking extraction task: its result, or the task's own failure.
struct ExtractionOutcome {
  std::optional<Error> task_failure;
  Result<std::vector<fs::path>> result = std::vector<fs::path>{};
  // Looked at before its entries are read: an archive saved anew meanwhile is a new one.
  ArchiveEntryOrigin archive;
};

ExtractionOutcome extract_on_pool(const fs::path& archive, const fs::path& dir) {
  ExtractionOutcome out;
  out.archive = archive_as_it_is(archive);
  try {
    out.result = extract_zip(archive, dir);
  } catch (const std::exception& e) {
    out.task_failure = Error("The extraction task did not complete", Error(e.what()));
  } catch (...) {
    out.task_failure = Error("The extraction task did not complete");
  }
  return out;
}

// The archive's progress as the page knows it from folder sync, with the note on an
// archive found inside it that was left for the user to extract.
OrderedJson nested_archive_progress(const std::string& folder_id, const std::string& archive_name,
                                    const ZipProcessResult& so_far, const std::string& note) {
  OrderedJson j;
  j["folder_id"] = folder_id;
  j["phase"] = "uploading";
  j["current_file"] = archive_name;
  j["processed"] = so_far.processed;
  j["total"] = so_far.extracted;
  j["auto_posted"] = 0;
  j["queued"] = so_far.processed;
  j["errors"] = so_far.errors;
  j["error_message"] = note;
  return j;
}

// The summary of an archive step, shared by its entries in flight.
struct ArchiveTally {
  std::mutex m;
  ZipProcessResult summary;
};



// One unpacked entry in its place in the window: fingerprint (with the engine's claim),
// duplicate check, classification and process_file.
// `kept`: the entry's own copy, which it is processed from (failing that, from the
// extraction folder as it is).
Task<void> take_entry(std::shared_ptr<SyncEngine> engine, std::shared_ptr<EventEmitter> events, asio::thread_pool& pool,
                      std::string folder_id, ArchiveEntryOrigin archive, std::string archive_name, fs::path path,
                      std::optional<fs::path> kept, std::shared_ptr<ArchiveTally> tally) {
  auto work = engine->shutdown().work();
  const std::string name = file_name_of(path);
  const std::string extension = utf8_lower(file_extension_of(path));
  const fs::path file_path = kept ? *kept : path;
  auto hash = co_await hash_file(pool, file_path);
  if (!hash) {
    // Named by its archive too: the entry's own name is nowhere in the user's folder.
    engine->fingerprint_failed(events, archive_name + ": " + name, hash.error());
    if (kept) remove_archived_documents(engine->data_dir(), {kept->string()});
    std::lock_guard l(tally->m);
    ++tally->summary.errors;
    co_return;
  }
  // The archive is unpacked again at every pass: the entry is known by its name in the
  // archive as it is, so one in doubt or refused for its size stays as it ended while the
  // archive stays the same.
  archive.entry_name = name;
  // The claim keeps another taker (a second sync, the drain) off this fingerprint
  // until process_file is done with it.
  auto claim = co_await engine->claim_new_file(*hash, file_path, {}, nullptr, archive);
  if (!claim) {
    engine_logger()->debug("Duplicate skipped (from ZIP): {} (hash: {})", name, hash->substr(0, 12));
    if (kept) co_await release_archived_documents(engine->history_repo(), engine->data_dir(), *hash, *kept);
    std::lock_guard l(tally->m);
    ++tally->summary.skipped;
    co_return;
  }
  auto file = co_await describe_file(pool, file_path, name, claim->hash(), extension);
  file.folder_id = folder_id;
  file.archive_entry = std::move(archive);
  auto done = co_await engine->process_file(events, std::move(file));
  {
    std::lock_guard l(tally->m);
    if (done) {
      ++tally->summary.processed;
    } else if (is_stopping_refusal(done.error())) {
      engine_logger()->info("{} from {} is taken at the next start", name, archive_name);
    } else {
      engine_logger()->error("Failed to process extracted file {}: {}", name, done.error());
      ++tally->summary.errors;
    }
  }
  if (kept) co_await release_archived_documents(engine->history_repo(), engine->data_dir(), *hash, *kept);
}

}  // namespace

Task<Result<ZipProcessResult>> process_zip_archive(std::shared_ptr<SyncEngine> engine,
                                                   std::shared_ptr<EventEmitter> events, asio::thread_pool& pool,
                                                   std::string folder_id, fs::path archive_path,
                                                   std::string archive_name, std::string archive_hash,
                                                   ProcessingWindow::Seat seat) {
  ZipProcessResult summary;
  const FailedArchiveRepository failures(engine->database());
  auto known = co_await failures.find_failure(archive_hash);
  // Lack of space was told already: the archive is tried again (the check writes nothing
  // while the space still lacks), but not told again.
  const bool told_no_space = known == NO_SPACE_SUMMARY;
  // Bytes that failed once fail again: not unpacked a second time (a bomb would write up to
  // its limit at every sync), yet still reported.
  if (known && !told_no_space) {
    engine_logger()->debug("ZIP {} failed before and is unchanged", archive_name);
    summary.failure = *known;
    summary.messages.push_back(std::move(*known));
    co_return summary;
  }

  // The step waits for its entries, not for a place: it gives its own back, so archives
  // never fill the window with steps that wait for their entries. Only a few archives are
  // unpacked at once, which bounds the disk their unpacked entries take.
  seat.give_back();
  auto lane = co_await engine->archive_lane().acquire();
  auto dir = create_extraction_dir(engine->data_dir());
  if (!dir) co_return Error("Failed to create temp extraction directory", std::move(dir).error());
  const fs::path extraction_dir = *dir;
  engine_logger()->info("Extracting ZIP {} to {}", archive_name, extraction_dir.string());

  // Named before the co_await: GCC 12 destroys a capturing lambda temporary twice there.
  auto extract_job = [archive_path, extraction_dir] { return extract_on_pool(archive_path, extraction_dir); };
  auto outcome = co_await run_blocking(pool, std::move(extract_job));
  if (outcome.task_failure) {
    // Whatever the task wrote is not left behind.
    std::error_code ignored;
    fs::remove_all(extraction_dir, ignored);
    co_return std::move(*outcome.task_failure);
  }
  auto& extracted = outcome.result;
  if (!extracted) {
    // Sought in the causes only: the message itself may carry an entry's name.
    const Error& failure = extracted.error();
    std::string message = is_password_failure(failure) ? std::string(PASSWORD_PROTECTED_MESSAGE)
                                                       : "Failed to extract ZIP: " + failure.message;
    std::error_code ignored;
    fs::remove_all(extraction_dir, ignored);
    if (is_space_failure(failure)) {
      message = NO_SPACE_SUMMARY;
      // Looked at again by the processing loop until there is room, whichever pass found it:
      // the watcher reports an archive once.
      engine->take_again_later(archive_path);
      if (told_no_space) {
        engine_logger()->debug("ZIP {} still waits for free disk space", archive_name);
        summary.messages.push_back(std::move(message));
        co_return summary;
      }
      if (failure.cause) engine_logger()->info("ZIP {} waits for free disk space: {}", archive_name, *failure.cause);
      co_await failures.remember_failure(archive_hash, message, now_rfc3339());
    } else if (is_archive_content_failure(failure)) {
      // Only a failure of the archive's own bytes is kept as final: this machine's own
      // (a folder it cannot write) may be gone next time.
      co_await failures.remember_failure(archive_hash, message, now_rfc3339());
    }
    summary.failure = message;
    summary.messages.push_back(std::move(message));
    co_return summary;
  }
  if (told_no_space) co_await failures.forget_failure(archive_hash);
  const ArchiveEntryOrigin archive = outcome.archive;

  summary.extracted = static_cast<uint32_t>(extracted->size());
  // The entries are files of their own in the window, side by side with every other
  // pass's; the counts are shared by those in flight.
  auto tally = std::make_shared<ArchiveTally>();
  tally->summary = std::move(summary);
  std::vector<fs::path> documents;
  for (const fs::path& path : *extracted) {
    const std::string name = file_name_of(path);
    const std::string extension = utf8_lower(file_extension_of(path));
    if (extension == "zip") {
      // Not unpacked in turn (a bomb nests), so the user must hear of it, by the names
      // they can find: an error of the pass, and a note held for the workspace page
      // until it listens (the start-up's pass runs before it has loaded).
      ++tally->summary.errors;
      std::string note = nested_archive_note(archive_name, name);
      engine_logger()->warn("Nested archive {} in {} left for the user to extract", name, archive_name);
      events->emit_to_workspace(SYNC_PROGRESS_EVENT, nested_archive_progress(folder_id, archive_name, tally->summary, note));
      tally->summary.messages.push_back(std::move(note));
    } else if (!is_supported_extension(path) || is_ignored_file(path)) {
      ++tally->summary.skipped;
    } else {
      documents.push_back(path);
    }
  }
  // Each document is processed from a copy of its own, which outlives the extraction
  // folder for as long as its row waits for review; the copies are made durable together.
  auto keep_job = [data_dir = engine->data_dir(), documents] { return keep_archived_documents(data_dir, documents); };
  auto kept = co_await run_blocking(pool, std::move(keep_job));
  WindowPass entries(engine->window());
  for (size_t i = 0; i < documents.size(); ++i) {
    // The stop ends the step between entries: the archive, which has no row of its own, is
    // unpacked again at the next start, and its entries taken by then are duplicates (the
    // copies of those not taken go at the next start).
    auto place = co_await entries.place();
    if (!place) break;
    auto job = [engine, events, &pool, folder_id, archive, archive_name, path = documents[i], copy = kept[i],
                tally](ProcessingWindow::Seat) {
      return take_entry(engine, events, pool, folder_id, archive, archive_name, path, copy, tally);
    };
    entries.run(std::move(*place), std::move(job));
  }
  // Every entry is handed: the next archive may be unpacked while these are in flight.
  lane.release();
  co_await entries.finished();
  summary = std::move(tally->summary);

  std::error_code ec;
  fs::remove_all(extraction_dir, ec);
  if (ec) engine_logger()->warn("Failed to clean up temp dir {}: {}", extraction_dir.string(), ec.message());
  engine_logger()->info("ZIP processing complete for {}: {} extracted, {} processed, {} skipped, {} errors",
                        archive_name, summary.extracted, summary.processed, summary.skipped, summary.errors);
  co_return summary;
}

}  // namespace quorvik
