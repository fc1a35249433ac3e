// ZIP archives met by folder sync: whatever the archive says, only flat regular files
// appear in the destination, within the limits, and a success names exactly them.

#include "fuzz/fuzz_support.h"
#include "intake/zip_extract.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace quorvik;
namespace fs = std::filesystem;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvik-zip-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = work_dir() / "in.zip";
  const fs::path dest = work_dir() / "out";
  fs::remove_all(dest);
  fs::create_directories(dest);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ExtractionLimits limits{.max_total_bytes = 4u << 20, .max_entry_bytes = 1u << 20, .max_entries = 64};
  auto r = extract_zip(archive, dest, limits);

  uint64_t files = 0, bytes = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    FUZZ_CHECK(e.is_regular_file() && !e.is_symlink());
    ++files;
    bytes += e.file_size();
  }
  FUZZ_CHECK(files <= limits.max_entries);
  FUZZ_CHECK(bytes <= limits.max_total_bytes);
  if (r) {
    FUZZ_CHECK(r->size() == files);
    for (const auto& p : *r) FUZZ_CHECK(p.parent_path() == dest && fs::is_regular_file(p));
  }
  return 0;
}
