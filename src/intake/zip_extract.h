#pragma once
// ZIP archives met by folder sync: unpacking one archive into a private folder of flat
// files, the per-user root those folders live in, and the archive step that takes the
// unpacked files through the pipeline (parked ones by way of the spool).

#include "platform/processing_window.h"
#include "platform/runtime.h"
#include "pipeline/spool.h"
#include "platform/disk_space.h"
#include "platform/fd.h"
#include "util/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

class EventEmitter;
class SyncEngine;

// Limits on what one archive may unpack, measured on the sizes its central directory
// records before anything is written; no entry is written past its recorded size.
inline constexpr uint64_t MAX_EXTRACTED_TOTAL_BYTES = uint64_t{2} << 30;   // 2 GiB
inline constexpr uint64_t MAX_EXTRACTED_ENTRY_BYTES = uint64_t{512} << 20;  // 512 MiB
// Far above any real archive; a directory past it is refused before anything is written.
inline constexpr uint64_t MAX_ZIP_ENTRIES = 100'000;
inline constexpr const char* EXTRACTION_LIMIT_MESSAGE =
    "Failed to write extracted file: extraction limit exceeded";

// What an extraction leaves free on the disk it writes to: the headroom every writer
// keeps; an archive that would eat into it is not unpacked.
inline constexpr uint64_t MIN_FREE_BYTES_AFTER_EXTRACTION = DISK_HEADROOM_BYTES;
inline constexpr const char* NO_SPACE_MESSAGE = "Not enough free disk space to unpack the archive";

struct ExtractionLimits {
  uint64_t max_total_bytes = MAX_EXTRACTED_TOTAL_BYTES;
  uint64_t max_entry_bytes = MAX_EXTRACTED_ENTRY_BYTES;
  uint64_t max_entries = MAX_ZIP_ENTRIES;  // entries of every kind, folders included
  uint64_t min_free_bytes = MIN_FREE_BYTES_AFTER_EXTRACTION;
  FreeSpaceProbe free_space{};  // the file system's own figure (statvfs) when empty
};

// Unpacks every file entry of the archive directly into `dest_dir` under the final
// component of its name ("file_<index>" when it has none), as a new file of mode 0600.
// Folder entries, links and devices are never made. A name already taken gets " (2)",
// " (3)", ... before its extension. Stored, Deflate, Deflate64, BZIP2, LZMA, XZ,
// Zstandard and PPMd entries are read; an encrypted entry anywhere refuses the whole
// archive. Returns the written paths in the order of the archive's central directory.
// The archive's recorded size is reserved (a DiskReservation, shared with the program's
// other writers) before its first entry is written, with `min_free_bytes` to spare, and
// before each later entry the disk must still hold what is left. Errors: "Failed to open ZIP file", "Failed to read ZIP
// archive", "Failed to read ZIP entry", "Failed to create extracted file: <name>",
// "Failed to write extracted file: <name>", EXTRACTION_LIMIT_MESSAGE and NO_SPACE_MESSAGE
// (also when the disk fills up while writing), each with the underlying failure as its
// cause.
// Each entry, once written, must hold the size and CRC-32 its directory records, or it
// fails "Failed to write extracted file: <name>" and its file is removed.
// On failure, the entries already written stay for the caller to remove with the folder.
Result<std::vector<std::filesystem::path>> extract_zip(const std::filesystem::path& archive_path,
                                                       const std::filesystem::path& dest_dir,
                                                       const ExtractionLimits& limits = {});

// True when an extraction failure lies in the archive's own bytes (damaged, encrypted,
// unsupported, past a limit), so the same content fails the same way again; false for
// this machine's failures (opening the archive, creating or writing the unpacked files).
bool is_archive_content_failure(const Error& error);

// True when an extraction failed for lack of disk space: it may succeed once space is freed.
bool is_space_failure(const Error& error);

// True when an extraction failure is an archive that needs a password. The words are
// sought only in the causes, which never carry an entry's name.
bool is_password_failure(const Error& error);

// Where archives are unpacked: <data dir>/extraction, on disk beside the database rather
// than in a RAM-backed runtime or temporary folder, which a large document would fill.
inline constexpr const char* EXTRACTION_DIR_NAME = "extraction";
std::filesystem::path extraction_root(const std::filesystem::path& data_dir);
// A new private folder under the root (made when missing, 0700, never through a link),
// named by a fresh UUID v4. `data_dir` must be an existing absolute folder.
Result<std::filesystem::path> create_extraction_dir(const std::filesystem::path& data_dir);

// The summary of one archive step of folder sync.
struct ZipProcessResult {
  uint32_t extracted = 0;  // files that extract_zip wrote
  uint32_t processed = 0;  // unpacked files that process_file took
  uint32_t skipped = 0;    // files not admitted, duplicates
  uint32_t errors = 0;     // nested archives (left for the user), fingerprint or process_file failures
  std::vector<std::string> messages;
  // Set when the archive itself could not be unpacked (now, or before with the same
  // bytes): the message, also the only one in `messages`.
  std::optional<std::string> failure;
};

// The note on an archive found inside another, naming both as the user finds them:
// "bills.zip: inner_s1.zip is an archive inside an archive — extract it yourself".
std::string nested_archive_note(const std::string& archive_name, const std::string& entry_name);

inline constexpr const char* PASSWORD_PROTECTED_MESSAGE = "Password-protected archive — cannot extract automatically";
inline constexpr const char* NO_SPACE_SUMMARY = "Failed to extract ZIP: Not enough free disk space to unpack the archive";

// The archive step of folder sync: unpacks the archive on `pool` into a new extraction
// folder of the engine's data folder, takes each unpacked file through admission,
// fingerprint (with the engine's claim), duplicate check, classification and
// process_file, and removes the folder. A parked file waits as its spool copy, so it
// outlives the folder. An archive that cannot be unpacked gives counts of 0 and its
// failure; when its own bytes are at fault, its fingerprint `archive_hash` is remembered
// and the same bytes are not unpacked again (they give the remembered failure at once).
// An archive the disk has no room for is told once (NO_SPACE_SUMMARY); later steps over
// the same bytes still check the space, and while it is lacking they give the message
// without a failure. Its path is handed to the engine's take_again_later, so it is
// unpacked once there is room, whichever pass found it. An archive found inside is left
// for the user: an error, and a "sync-progress" note (nested_archive_note) held for the
// workspace page until it listens. Error "Failed to create temp extraction directory", or the failure
// of the extraction task itself. The unpacked files go through the engine's processing
// window; `seat`, the place of the file that is the archive, is given back first.
Task<Result<ZipProcessResult>> process_zip_archive(std::shared_ptr<SyncEngine> engine,
                                                   std::shared_ptr<EventEmitter> events, asio::thread_pool& pool,
                                                   std::string folder_id, std::filesystem::path archive_path,
                                                   std::string archive_name, std::string archive_hash,
                                                   ProcessingWindow::Seat seat = {});

}  // namespace quorvik
