/*
 * Checks ZIP extraction from single entries up to whole folder syncs. Helpers at the top write
 * archives byte by byte, honest or deliberately false, so that one field at a time can be wrong.
 * The first tests hand such archives, tool-made ones and fixtures to extract_zip and look at the
 * returned paths, the error messages and what is left on disk. Later tests cover the private
 * extraction folder and the spool. Two fixtures then drive the archive step and folder sync over a
 * real database, with a fake service where uploads matter; what one pass records there decides
 * what the next pass does, so the order of the sync calls inside those tests is part of what they
 * check.
 */
#include "intake/zip_extract.h"

#include "api/api_client.h"
#include "api/auth.h"
#include "api/circuit_breaker.h"
#include "intake/deflate64.h"
#include "fakes/fake_service.h"
#include "fakes/recording_emitter.h"
#include "intake/folder_sync.h"
#include "pipeline/offline_queue.h"
#include "platform/paths.h"
#include "platform/ui.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvik {
namespace {

namespace fs = std::filesystem;

// Without the macro the folder is found from this source file's own path:
// tests/integration/zip_extract_test.cpp goes up two levels to tests, then down to fixtures/zip.
// That works only while the path the compiler recorded can still be reached at run time, so a
// build that moves its sources or runs elsewhere has to define the macro.
fs::path fixtures_dir() {
#ifdef QUORVIK_FIXTURES_DIR
  return fs::path(QUORVIK_FIXTURES_DIR) / "zip";
#else
  return fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "zip";
#endif
}

// The name is pasted into a shell command without quotes, so pass plain literal tool names only.
// The shell's exit status is zero when it finds the command.
bool have_tool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// The braces make the redirection cover a whole chain of commands, not just its last one. The
// folder stands in single quotes, so its path must not contain one. The result is 0 only when the
// change of folder and the final status of the chain both succeed.
int sh(const fs::path& dir, const std::string& cmd) {
  return std::system(("cd '" + dir.string() + "' && { " + cmd + "; } >/dev/null 2>&1").c_str());
}

// ---- a small ZIP writer for archives no tool will make ----

void put16(std::string& s, uint32_t v) {
  // ZIP stores its numbers with the low byte first: 0x0314 becomes 0x14, then 0x03. Bits above the
  // sixteenth are dropped without a word, so callers must keep counts and lengths below 65,536.
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  // The low half goes first, so the end record's signature 0x06054b50 comes out as the bytes 50 4B
  // 05 06, which begin with the letters PK.
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// One entry as it is to appear in the archive, not as it ought to be. Whatever is left unset is
// worked out from the data, which gives a consistent entry; setting the CRC or size by hand makes
// an entry that lies about its content, or describes data that is already compressed.
struct RawEntry {
  std::string name;  // raw bytes as stored
  std::string data;  // bytes as stored (already compressed when method != 0)
  uint16_t method = 0;
  uint16_t flags = 0;
  std::optional<uint32_t> crc;   // of the uncompressed content; data's own when absent
  std::optional<uint64_t> size;  // uncompressed; data's own when absent
  // The high byte names the system that made the entry and the low byte the version. The default
  // 20 has a high byte of 0, so the external attributes are not to be read as a Unix mode.
  uint16_t made_by = 20;
  uint32_t external = 0;
  // Written to the central directory record only; the local header gives its extra field a length
  // of zero. A reader has to take the Unicode name from the directory.
  std::string extra;
};

// Method 0 with CRC and size left absent, so build_zip derives both from the content and the entry
// is valid as it stands. Tests that need a broken entry start from this and change one field.
RawEntry stored(std::string name, std::string content) {
  RawEntry e;
  e.name = std::move(name);
  e.data = std::move(content);
  return e;
}

RawEntry unix_entry(std::string name, std::string content, uint32_t mode) {
  RawEntry e = stored(std::move(name), std::move(content));
  // The high byte 3 marks a Unix maker, which gives the upper 16 bits of the external attributes
  // their meaning as a file mode. A regular file with 0644 is 0x81A4, so the field holds
  // 0x81A40000.
  e.made_by = 0x0314;
  e.external = mode << 16;
  return e;
}

// An archive of its end record alone: no entries, no directory.
std::string empty_zip() {
  std::string zip;
  put32(zip, 0x06054b50);
  // The end record is 22 bytes long: the four of its signature and these 18 zeros, which cover the
  // disk numbers, both entry counts, the directory's size and offset and the comment length.
  zip += std::string(18, '\0');
  return zip;
}

// Local headers in the order given; the central directory in `cd_order` (all, in order,
// when empty); `prefix` is data before the archive, as a self-extractor has.
std::string build_zip(const std::vector<RawEntry>& entries, std::vector<size_t> cd_order = {},
                      const std::string& prefix = "") {
  // An empty order stands for every entry in turn, so this function cannot write entries that the
  // directory leaves out altogether. The order is a copy of the caller's list and can be filled in
  // here.
  if (cd_order.empty())
    for (size_t i = 0; i < entries.size(); ++i) cd_order.push_back(i);
  std::string out = prefix;
  std::vector<uint32_t> offsets;
  auto crc_of = [](const RawEntry& e) { return e.crc.value_or(crc32_update(0, e.data.data(), e.data.size())); };
  // The fields a local header and its central directory record have in common, from the
  // version needed to extract to the name's length.
  auto put_shared_fields = [&crc_of](std::string& s, const RawEntry& e) {
    // The order and width of these fields are fixed by the format, and the same lambda serves both
    // headers, so an entry's false size or CRC is the same in both places. A test here can make
    // the headers disagree with the data, but not with each other.
    put16(s, 20);
    put16(s, e.flags);
    put16(s, e.method);
    put16(s, 0);
    // The date is packed as day, month and years since 1980: 0x21 is day 1, month 1, year 0, the
    // earliest valid date. A constant time and date make the same entries give the same bytes, and
    // so the same archive hash, on each run.
    put16(s, 0x21);
    put32(s, crc_of(e));
    // The compressed size is always the true number of stored bytes, so the next header is found
    // where it should be even when the uncompressed size after it is false.
    put32(s, static_cast<uint32_t>(e.data.size()));
    put32(s, static_cast<uint32_t>(e.size.value_or(e.data.size())));
    put16(s, static_cast<uint32_t>(e.name.size()));
  };
  for (const auto& e : entries) {
    // Offsets count from the archive's own start, not from the start of the file. With a prefix of
    // 1,002 bytes the first entry still has offset 0, and the reader has to work out the shift
    // itself.
    offsets.push_back(static_cast<uint32_t>(out.size() - prefix.size()));
    put32(out, 0x04034b50);
    put_shared_fields(out, e);
    put16(out, 0);
    out += e.name;
    out += e.data;
  }
  const auto cd_at = static_cast<uint32_t>(out.size() - prefix.size());
  std::string cd;
  for (size_t i : cd_order) {
    const auto& e = entries[i];
    put32(cd, 0x02014b50);
    put16(cd, e.made_by);
    put_shared_fields(cd, e);
    // After the extra field's length come the comment length, the disk number and the internal
    // attributes, which stay zero.
    put16(cd, static_cast<uint32_t>(e.extra.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, e.external);
    // The offset is looked up by the entry's index, not by its place in the directory. That is
    // what lets the order {2, 0, 1} reorder the entries, and {0, 0, 1} give two records that share
    // the first header.
    put32(cd, offsets[i]);
    cd += e.name;
    cd += e.extra;
  }
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count goes in twice, for this disk and for the whole archive, and it counts directory
  // records rather than local headers. The fields are 16 bits wide and no ZIP64 record is written,
  // so the builder can state at most 65,535 entries.
  put16(out, static_cast<uint32_t>(cd_order.size()));
  put16(out, static_cast<uint32_t>(cd_order.size()));
  put32(out, static_cast<uint32_t>(cd.size()));
  // Like the entry offsets, this leaves the prefix out. A reader can get the prefix's length by
  // comparing it with where the directory is really found, which is just before the end record.
  put32(out, cd_at);
  put16(out, 0);
  return out;
}

// Info-ZIP's Unicode path field for a raw name.
std::string unicode_path_extra(const std::string& raw_name, const std::string& utf8, uint32_t crc_adjust = 0) {
  // The body is a version byte of 1, the CRC of the raw name and then the UTF-8 name. The CRC ties
  // the field to the name it was made for: a nonzero crc_adjust breaks that tie, as when a tool
  // renames an entry but leaves the old field behind, and the reader must then ignore the UTF-8
  // name.
  std::string body;
  body.push_back(1);
  put32(body, crc32_update(0, raw_name.data(), raw_name.size()) + crc_adjust);
  body += utf8;
  std::string extra;
  put16(extra, 0x7075);
  put16(extra, static_cast<uint32_t>(body.size()));
  return extra + body;
}

// A raw fixed-code stream of `n` zero bytes made of the longest matches the format allows:
// the shape of a compression bomb.
std::string zero_bomb(uint64_t n, bool deflate64) {
  // The stream starts with one literal zero and then repeats it with matches of distance 1, which
  // is why n must be at least 1: n - 1 would wrap round for 0. One Deflate match turns 13 bits
  // into 258 bytes, and one Deflate64 match turns 29 bits into 65,538.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Bits fill each byte from its lowest position upwards, as Deflate demands. A byte is written
  // out only once it has eight bits, so the stream needs padding at its end.
  auto push = [&](uint32_t bit) {
    acc |= bit << bits;
    if (++bits == 8) {
      out.push_back(static_cast<char>(acc));
      acc = 0;
      bits = 0;
    }
  };
  // Plain numbers, such as the block header and a match's extra bits, go in lowest bit first, but
  // Huffman codes go in highest bit first. Swapping the two helpers would give a stream that
  // decodes to something else or not at all.
  auto lsb = [&](uint32_t v, int count) { for (int i = 0; i < count; ++i) push((v >> i) & 1); };
  auto msb = [&](uint32_t v, int count) { for (int i = count - 1; i >= 0; --i) push((v >> i) & 1); };
  // The first bit marks the last block and the next two choose the fixed Huffman codes, so no code
  // table has to be written.
  lsb(1, 1);
  lsb(1, 2);
  msb(0x30, 8);  // literal 0
  uint64_t left = n - 1;
  // Length code 285 means exactly 258 in Deflate and takes no extra bits. In Deflate64 it means 3
  // plus a 16-bit number, so the 0xFFFF written below gives 3 + 65,535 = 65,538.
  const uint64_t longest = deflate64 ? 65538 : 258;
  while (left >= longest) {
    msb(0xC5, 8);  // length code 285
    if (deflate64) lsb(0xFFFF, 16);
    msb(0, 5);  // distance 1
    left -= longest;
  }
  // What is too short for a longest match goes out as single literals. For n = 1000, Deflate
  // writes the first zero, three matches (774 bytes) and 225 literals; Deflate64 has no match
  // short enough here and writes 1,000 literals.
  for (; left > 0; --left) msb(0x30, 8);
  msb(0, 7);  // end of block
  while (bits != 0) push(0);
  return out;
}

// The CRC is carried from block to block, so hundreds of MiB can be summed with only 64 KiB in
// memory. The last block may be shorter than the rest, and n = 0 gives 0.
uint32_t zeros_crc(uint64_t n) {
  const std::string block(1 << 16, '\0');
  uint32_t crc = 0;
  for (; n > 0;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, block.size()));
    crc = crc32_update(crc, block.data(), k);
    n -= k;
  }
  return crc;
}

// Text with repeats near and far (beyond 32 KiB) and long runs, so every method's
// window and match lengths are exercised.
std::string document_content() {
  // Pseudo-random bytes that hardly compress by themselves, so the later copies shrink only if a
  // method can look back far enough. The second copy begins about 63,000 bytes after the first,
  // within Deflate64's 64 KiB window but outside Deflate's 32 KiB.
  std::string far;
  uint32_t x = 99;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    far.push_back(static_cast<char>(x >> 24));
  }
  std::string text;
  // The multiplier and the prime modulus keep the line numbers from repeating within the roughly
  // 2,400 lines made here, so the lines resemble one another without being equal.
  for (int i = 0; text.size() < 60000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the ledger\n";
  return far + text + far + std::string(70000, '\0') + text.substr(0, 5000) + far;
}

std::vector<std::string> listing(const fs::path& dir) {
  // Folder iteration has no set order, so the names pass through a set and come back sorted, ready
  // to compare with a literal list. Only the top level is listed, and links and folders count like
  // files.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

TEST(ExtractZip, ReadsEveryCompressionMethod) {
  test::TempDir tmp;
  const std::string content = document_content();
  tmp.write("a.pdf", content);

  struct Case {
    const char* method;
    const char* tool;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"stored", "zip", "zip -q -0 {zip} a.pdf"},
      {"deflate", "zip", "zip -q -9 {zip} a.pdf"},
      {"deflate64", "7z", "7z a -tzip -mm=Deflate64 {zip} a.pdf"},
      {"bzip2", "7z", "7z a -tzip -mm=BZip2 {zip} a.pdf"},
      {"lzma", "7z", "7z a -tzip -mm=LZMA {zip} a.pdf"},
      {"xz", "7z", "7z a -tzip -mm=XZ {zip} a.pdf"},
      {"ppmd", "7z", "7z a -tzip -mm=PPMd {zip} a.pdf"},
      // No common tool writes Zstandard entries: wrap a zstd frame ourselves.
      {"zstd", "zstd", "zstd -q -c a.pdf > a.zst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A missing tool drops only its own methods and says so in the output; the test still passes.
    // A green run therefore proves just the methods that have no such note.
    if (!have_tool(c.tool)) {
      std::cout << "[ note ] " << c.tool << " not installed: " << c.method << " not checked\n";
      continue;
    }
    const std::string zip = std::string(c.method) + ".zip";
    std::string cmd = c.command;
    // The placeholder is five characters long, which is the length replaced. The Zstandard command
    // has none and is run as it stands, because its archive is built further down.
    if (auto at = cmd.find("{zip}"); at != std::string::npos) cmd.replace(at, 5, zip);
    ASSERT_EQ(sh(tmp.path(), cmd), 0) << cmd;
    if (std::string(c.method) == "zstd") {
      RawEntry e;
      e.name = "a.pdf";
      e.data = test::read_file(tmp / "a.zst");
      // Method 93 is Zstandard. CRC and size must be set from the original content here, since
      // build_zip would otherwise describe the compressed frame.
      e.method = 93;
      e.crc = crc32_update(0, content.data(), content.size());
      e.size = content.size();
      tmp.write(zip, build_zip({e}));
    }
    const auto out = tmp / (std::string(c.method) + "-out");
    fs::create_directory(out);
    auto paths = extract_zip(tmp / zip, out);
    ASSERT_TRUE(paths) << paths.error().full_text();
    ASSERT_EQ(*paths, std::vector<fs::path>{out / "a.pdf"});
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing more than 140,000 bytes
    // of mostly unreadable content. The same form is used below for other large files.
    EXPECT_TRUE(test::read_file(out / "a.pdf") == content);
  }
}

TEST(ExtractZip, DecodesTheKeptDeflate64Fixture) {
  // Made by 7-Zip (-mm=Deflate64): 1 KiB of noise, 40,000 zeros, the same noise again
  // (a match 41,024 bytes back, beyond Deflate's reach) and "end\n".
  std::string noise;
  // Seed, multiplier and shift must stay as they are: the archive is a file on disk, and this loop
  // has to give the same 1,024 bytes that were packed into it.
  uint32_t x = 12345;
  for (int i = 0; i < 1024; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 24));
  }
  const std::string expected = noise + std::string(40000, '\0') + noise + "end\n";
  test::TempDir tmp;
  auto paths = extract_zip(fixtures_dir() / "deflate64.zip", tmp.path());
  ASSERT_TRUE(paths) << paths.error().full_text();
  ASSERT_EQ(*paths, std::vector<fs::path>{tmp / "statement.pdf"});
  EXPECT_TRUE(test::read_file(tmp / "statement.pdf") == expected);
}

// The archives of tests/fixtures/zip/make_fixtures.py: damaged ones a reader may decode
// without complaint, and a ZIP64 archive whose classic end record says "see ZIP64" in
// every field.
std::string fixture_document(const std::string& word = "ledger") {
  // The word can be swapped for another of the same length, as "ledges" is for "ledger". The two
  // documents in the ZIP64 fixture then have equal sizes and differ only in content, so mixing up
  // the entries would show.
  std::string out;
  for (int i = 0; i < 160; ++i) out += fmt::format("%PDF-1.4 {} line {:04}\n", word, i);
  return out;
}

TEST(ExtractZip, KeepsNoEntryWhoseSizeOrCrcDiffersFromItsDirectory) {
  // Ten fixtures, a wrong size and a wrong CRC for each of five methods. The checks must sit above
  // the decoders, because the outcome asked for is the same whatever the method.
  for (const char* method : {"stored", "deflate", "deflate64", "bzip2", "lzma"}) {
    for (const char* fault : {"short", "crc"}) {
      const std::string fixture = fmt::format("{}-{}.zip", fault, method);
      SCOPED_TRACE(fixture);
      test::TempDir tmp;
      auto paths = extract_zip(fixtures_dir() / fixture, tmp.path());
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().message, "Failed to write extracted file: statement.pdf") << paths.error().full_text();
      EXPECT_TRUE(is_archive_content_failure(paths.error()));
      // The fault can come to light after bytes have been written, so the half-made file has to be
      // removed again before the error is returned.
      EXPECT_TRUE(listing(tmp.path()).empty()) << "nothing of the entry is kept";
    }
  }

  test::TempDir tmp;
  // A reader that took the classic end record's filled-up fields as real numbers would look for
  // the directory in the wrong place. Two entries are expected, in the directory's order.
  auto paths = extract_zip(fixtures_dir() / "zip64-ffff.zip", tmp.path());
  ASSERT_TRUE(paths) << paths.error().full_text();
  EXPECT_EQ(*paths, (std::vector<fs::path>{tmp / "statement.pdf", tmp / "invoice.pdf"}));
  EXPECT_TRUE(test::read_file(tmp / "statement.pdf") == fixture_document());
  EXPECT_TRUE(test::read_file(tmp / "invoice.pdf") == fixture_document("ledges"));
}

TEST(ExtractZip, FlattensNamesIntoTheExtractionFolder) {
  // Each name is cut down to its last component, with both slashes counting as separators. When
  // nothing usable is left, as with "a/..", the file is called file_ plus the entry's index. The
  // index counts skipped folders too: "d/" is number 2 and makes no file, so the next unnamed
  // entry is file_3, not file_2.
  struct Case {
    const char* what;
    std::string archive;
    // A name already taken gets the next free number before its extension. In the case of one
    // final name, x/inv.pdf gives inv.pdf and y/inv.pdf gives "inv (2).pdf". The third entry is
    // really called "inv (2).pdf", finds that taken and becomes "inv (2) (2).pdf", and z\inv.pdf
    // goes on to "inv (3).pdf".
    std::vector<std::pair<std::string, std::string>> expected;  // name, content, in order
  };
  // In code page 437, 0x82 is é and 0x81 is ü. Both are also lead bytes in code page 932, but the
  // full stop after them cannot be a second byte there, so these names can only be read as 437.
  const std::string raw_cp437 = "caf\x82.pdf";
  const std::string raw_other = "x\x81.pdf";
  // The two Japanese cases pin down when code page 932 is chosen. If it can read the archive's
  // names, they are taken as 932, even those without a 0x5C byte. Once one name cannot be read so,
  // as caf\x82.pdf cannot, only the name with 0x5C as a second byte keeps its 932 reading, and
  // 請求書.pdf comes out in 437 characters.
  std::vector<Case> cases = {
      {"folder entries are skipped",
       build_zip({stored("a.pdf", "A"), stored("docs/", ""), stored("docs/b.pdf", "B"), stored("dir\\", "")}),
       {{"a.pdf", "A"}, {"b.pdf", "B"}}},
      {"entries with one final name are all kept",
       build_zip({stored("x/inv.pdf", "1"), stored("y/inv.pdf", "2"), stored("inv (2).pdf", "3"), stored("z\\inv.pdf", "4")}),
       {{"inv.pdf", "1"}, {"inv (2).pdf", "2"}, {"inv (2) (2).pdf", "3"}, {"inv (3).pdf", "4"}}},
      {"names that climb out stay inside",
       build_zip({stored("../../inv.pdf", "1"), stored("/etc/evil.pdf", "2"), stored("..\\..\\win.pdf", "3"),
                  stored("C:\\Users\\x\\drive.pdf", "4")}),
       {{"inv.pdf", "1"}, {"evil.pdf", "2"}, {"win.pdf", "3"}, {"drive.pdf", "4"}}},
      {"names without a final component take their index",
       build_zip({stored("", "0"), stored("a/..", "1"), stored("d/", ""), stored(".", "3"), stored("b\\..", "4")}),
       {{"file_0", "0"}, {"file_1", "1"}, {"file_3", "3"}, {"file_4", "4"}}},
      {"links and devices are never made; a FIFO's mode over data (a file read from a pipe) is a file",
       build_zip({unix_entry("link.pdf", "/etc/hosts", S_IFLNK | 0777), unix_entry("dev.pdf", "", S_IFCHR | 0666),
                  unix_entry("fifo.pdf", "", S_IFIFO | 0644), unix_entry("ok.pdf", "ok", S_IFREG | 0644),
                  unix_entry("piped.pdf", "%PDF-1.4 piped", S_IFIFO | 0600)}),
       {{"ok.pdf", "ok"}, {"piped.pdf", "%PDF-1.4 piped"}}},
      // Japanese Windows: double-byte characters whose second byte is 0x5C, a backslash
      // in code page 437 (表 is 0x95 0x5C), next to a real backslash between folder and name.
      {"names in code page 932 keep every character",
       build_zip({stored("\x88\xea\x97\x97\x95\x5c.pdf", "1"), stored("\x90\xbf\x8b\x81\x8f\x91.pdf", "2"),
                  stored("\x83t\x83H\x83\x8b\x83_\\\x97\x5c\x92\xe8\x95\x5c.pdf", "3"),
                  stored("\x96\xbe\x8d\xd7\x95\x5c", "4")}),
       {{"一覧表.pdf", "1"}, {"請求書.pdf", "2"}, {"予定表.pdf", "3"}, {"明細表", "4"}}},
      {"a name that code page 932 keeps whole, among names it cannot read",
       build_zip({stored("caf\x82.pdf", "1"), stored("\x88\xea\x97\x97\x95\x5c.pdf", "2"),
                  stored("\x90\xbf\x8b\x81\x8f\x91.pdf", "3")}),
       {{"caf\xc3\xa9.pdf", "1"}, {"一覧表.pdf", "2"}, {"\xc3\x89\xe2\x94\x90\xc3\xaf\xc3\xbc\xc3\x85\xc3\xa6.pdf", "3"}}},
      {"the central directory's order, not the file's",
       build_zip({stored("a.pdf", "A"), stored("b.pdf", "B"), stored("c.pdf", "C")}, {2, 0, 1}),
       {{"c.pdf", "C"}, {"a.pdf", "A"}, {"b.pdf", "B"}}},
      {"data before the archive",
       build_zip({stored("a.pdf", "A"), stored("b.pdf", "B")}, {}, "MZ" + std::string(1000, 'x')),
       {{"a.pdf", "A"}, {"b.pdf", "B"}}},
  };
  {
    RawEntry utf8 = stored("na\xc3\xafve.pdf", "2");
    // Bit 11 of the flags declares the stored name to be UTF-8, so no code page has to be chosen
    // for it.
    utf8.flags = 1u << 11;
    RawEntry unicode = stored(raw_other, "3");
    unicode.extra = unicode_path_extra(raw_other, "r\xc3\xa9sum\xc3\xa9.pdf");
    RawEntry stale = stored(raw_other, "4");
    // The CRC is one too high, so the field no longer belongs to this name. The entry falls back
    // to its raw bytes and becomes xü.pdf, while the one before it, with the same raw name, takes
    // the name from its field.
    stale.extra = unicode_path_extra(raw_other, "stale.pdf", 1);
    cases.push_back({"names in code page 437, UTF-8 and the Unicode path field",
                     build_zip({stored(raw_cp437, "1"), utf8, unicode, stale}),
                     {{"caf\xc3\xa9.pdf", "1"}, {"na\xc3\xafve.pdf", "2"}, {"r\xc3\xa9sum\xc3\xa9.pdf", "3"},
                      {"x\xc3\xbc.pdf", "4"}}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    // The archive lies beside the output folder rather than in it, so the listing of that folder
    // shows nothing but what was extracted.
    const auto zip = tmp.write("in.zip", c.archive);
    const auto out = tmp / "out";
    fs::create_directory(out);
    auto paths = extract_zip(zip, out);
    ASSERT_TRUE(paths) << paths.error().full_text();
    std::vector<fs::path> want;
    std::set<std::string> names;
    for (const auto& [name, content] : c.expected) {
      want.push_back(out / name);
      names.insert(name);
      EXPECT_EQ(test::read_file(out / name), content) << name;
      struct stat st{};
      // lstat looks at the entry itself; stat would follow a link and report the file behind it,
      // hiding just what this check is for.
      ASSERT_EQ(::lstat((out / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Files are private to their owner whatever mode the archive asks for: ok.pdf is stored with
      // 0644 and still has to come out as 0600.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The order matters here, since callers get the paths in the directory's order. The folder
    // listing below ignores order but would show an extra file that was never returned.
    EXPECT_EQ(*paths, want);
    EXPECT_EQ(listing(out), std::vector<std::string>(names.begin(), names.end()));
    // A name that climbed one level with ".." would appear here next to the archive.
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"in.zip", "out"}));
  }
}

TEST(ExtractZip, NeverFollowsOrReplacesWhatIsAlreadyThere) {
  test::TempDir tmp;
  const auto outside = tmp.write("outside.txt", "untouched");
  const auto out = tmp / "out";
  fs::create_directory(out);
  // The link has the name the entry wants. Opening it for writing would change the file outside,
  // so the name must count as taken and the entry move on to "a (2).pdf".
  fs::create_symlink(outside, out / "a.pdf");
  auto paths = extract_zip(tmp.write("in.zip", build_zip({stored("a.pdf", "new")})), out);
  ASSERT_TRUE(paths) << paths.error().full_text();
  EXPECT_EQ(*paths, std::vector<fs::path>{out / "a (2).pdf"});
  EXPECT_EQ(test::read_file(out / "a (2).pdf"), "new");
  EXPECT_EQ(test::read_file(outside), "untouched");
}

TEST(ExtractZip, ReportsEachFailureWithItsMessage) {
  const std::string good = build_zip({stored("a.pdf", "A")});

  RawEntry encrypted = stored("secret.pdf", "xxxxxxxxxxxxSECRET");
  // Bit 0 marks an encrypted entry. The flag alone must be enough for a refusal, since the content
  // here is only plain text.
  encrypted.flags = 1;
  RawEntry aes = stored("secret.pdf", "xxxx");
  // Method 99 stands for AES encryption. The encryption flag is left clear, so the method alone
  // has to lead to the password failure.
  aes.method = 99;
  RawEntry imploded = stored("a.pdf", "....");
  // Method 6 is a real but long disused one. The entry cannot be read, yet the failure must not be
  // taken for a missing password.
  imploded.method = 6;
  RawEntry bad_crc = stored("a.pdf", "A");
  bad_crc.crc = 1234;
  // The lowest three bits of 0xFF say "last block" and then block type 3, which is reserved, so a
  // decoder has to give up on the first byte.
  RawEntry garbage64 = stored("a.pdf", std::string("\xff\xff\xff\xff", 4));
  garbage64.method = 9;
  garbage64.size = 10;
  RawEntry wrong_crc64;
  wrong_crc64.name = "a.pdf";
  // A sound stream with the right size and a CRC that is off by one, so only the CRC check can
  // refuse it.
  wrong_crc64.data = zero_bomb(1000, true);
  wrong_crc64.method = 9;
  wrong_crc64.size = 1000;
  wrong_crc64.crc = zeros_crc(1000) + 1;

  struct Case {
    const char* what;
    std::optional<std::string> archive;  // none: the archive file does not exist
    std::string message;
    bool password = false;
    bool missing_dest = false;
  };
  // The end record is 22 bytes, so cutting 10 from the archive leaves the record incomplete. The
  // order {0, 0, 1} gives three directory records over two headers; such overlap is refused for
  // the archive as a whole, before it comes to a single entry.
  std::vector<Case> cases = {
      {"no such file", std::nullopt, "Failed to open ZIP file"},
      {"not a ZIP archive", std::string("%PDF-1.4 not a zip at all, though it is called one"), "Failed to read ZIP archive"},
      {"the directory cut off", good.substr(0, good.size() - 10), "Failed to read ZIP archive"},
      {"an encrypted entry after a good one", build_zip({stored("good.pdf", "G"), encrypted}), "Failed to read ZIP entry", true},
      {"an AES entry", build_zip({stored("good.pdf", "G"), aes}), "Failed to read ZIP entry", true},
      {"an unreadable method", build_zip({imploded}), "Failed to read ZIP entry"},
      {"two entries sharing one header", build_zip({stored("a.pdf", "A"), stored("b.pdf", "B")}, {0, 0, 1}),
       "Failed to read ZIP archive"},
      {"content with a wrong CRC", build_zip({bad_crc}), "Failed to write extracted file: a.pdf"},
      {"damaged Deflate64 data", build_zip({garbage64}), "Failed to write extracted file: a.pdf"},
      {"Deflate64 content with a wrong CRC", build_zip({wrong_crc64}), "Failed to write extracted file: a.pdf"},
      {"no extraction folder", good, "Failed to create extracted file: a.pdf", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto zip = c.archive ? dir.write("in.zip", *c.archive) : dir / "in.zip";
    const auto out = dir / "out";
    if (!c.missing_dest) fs::create_directory(out);
    auto paths = extract_zip(zip, out);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, c.message);
    EXPECT_EQ(is_password_failure(paths.error()), c.password) << paths.error().full_text();
    // A good entry stands before the encrypted one in these archives, and still nothing may be
    // left in the folder: an archive that needs a password gives no files rather than some of
    // them.
    if (c.password) {
      EXPECT_TRUE(listing(out).empty());
    }
  }
}

TEST(ExtractZip, RefusesArchivesThatToolsEncrypt) {
  test::TempDir tmp;
  tmp.write("good.pdf", "good");
  tmp.write("secret.pdf", "secret");
  struct Case {
    const char* what;
    const char* tool;
    std::string zip;
    std::string commands;
  };
  // The good entry comes first, the encrypted one is added after it.
  const std::vector<Case> cases = {
      {"ZipCrypto from zip", "zip", "zc.zip", "zip -q zc.zip good.pdf && zip -q -P pw zc.zip secret.pdf"},
      {"ZipCrypto from 7-Zip", "7z", "z7.zip", "7z a -tzip z7.zip good.pdf && 7z a -tzip -ppw z7.zip secret.pdf"},
      {"AES-256 from 7-Zip", "7z", "aes.zip",
       "7z a -tzip aes.zip good.pdf && 7z a -tzip -ppw -mem=AES256 aes.zip secret.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!have_tool(c.tool)) continue;
    ASSERT_EQ(sh(tmp.path(), c.commands), 0);
    const auto& zip = c.zip;
    // The cases share one temporary folder, so each needs its own output folder; otherwise the
    // check for an empty one would also see what another case had left.
    const auto out = tmp / ("out-" + zip);
    fs::create_directory(out);
    auto paths = extract_zip(tmp / zip, out);
    ASSERT_FALSE(paths) << zip;
    EXPECT_EQ(paths.error().message, "Failed to read ZIP entry");
    EXPECT_TRUE(is_password_failure(paths.error()));
    EXPECT_TRUE(listing(out).empty());
  }
}

TEST(ExtractZip, StopsAtItsLimitsWhileCopying) {
  constexpr uint64_t MiB = 1 << 20;
  // Size and CRC are true, so neither of those checks can refuse the entry and only the limits are
  // left to stop it.
  auto bomb = [](bool deflate64, uint64_t size) {
    RawEntry e;
    e.name = "bomb.pdf";
    e.data = zero_bomb(size, deflate64);
    e.method = deflate64 ? 9 : 8;
    e.size = size;
    e.crc = zeros_crc(size);
    return e;
  };
  const std::string one_mib(MiB, 'x');
  std::vector<RawEntry> folders;
  // Folder entries make no files but count towards the limit. An archive of exactly
  // MAX_ZIP_ENTRIES folders passes and one more fails, which fixes the limit as inclusive.
  for (uint64_t i = 0; i < MAX_ZIP_ENTRIES; ++i) folders.push_back(stored("d" + std::to_string(i) + "/", ""));
  const std::string at_entry_limit = build_zip(folders);
  folders.push_back(stored("last/", ""));
  const std::string past_entry_limit = build_zip(folders);

  struct Case {
    const char* what;
    std::string archive;
    ExtractionLimits limits;
    bool breach;
  };
  // The limits are set so that one alone is crossed. A 10 MiB bomb meets a 1 MiB entry limit below
  // an 8 MiB total, or a 1 MiB total below a 16 MiB entry limit. With three files of 1 MiB and a
  // total of 2.5 MiB, the first two fit and the third would bring the sum to 3 MiB.
  const std::vector<Case> cases = {
      {"a Deflate bomb past the entry limit", build_zip({bomb(false, 10 * MiB)}), {.max_total_bytes = 8 * MiB, .max_entry_bytes = MiB, .max_entries = 10}, true},
      {"a Deflate64 bomb past the entry limit", build_zip({bomb(true, 10 * MiB)}), {.max_total_bytes = 8 * MiB, .max_entry_bytes = MiB, .max_entries = 10}, true},
      {"a Deflate64 bomb past the total", build_zip({bomb(true, 10 * MiB)}), {.max_total_bytes = MiB, .max_entry_bytes = 16 * MiB, .max_entries = 10}, true},
      {"an entry exactly at the limit", build_zip({stored("a.pdf", one_mib)}), {.max_total_bytes = MiB, .max_entry_bytes = MiB, .max_entries = 10}, false},
      {"three entries past the total",
       build_zip({stored("a.pdf", one_mib), stored("b.pdf", one_mib), stored("c.pdf", one_mib)}),
       {.max_total_bytes = MiB * 5 / 2, .max_entry_bytes = MiB, .max_entries = 10}, true},
      {"as many entries as allowed", at_entry_limit, {}, false},
      {"one entry more than allowed", past_entry_limit, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const auto out = tmp / "out";
    fs::create_directory(out);
    auto paths = extract_zip(tmp.write("in.zip", c.archive), out, c.limits);
    uint64_t total = 0;
    for (const auto& f : fs::directory_iterator(out)) {
      // The bounds are checked on failure as well as success. Whatever a refused archive leaves in
      // the folder must still lie within the limits, so the check has to happen while data is
      // copied and not afterwards.
      EXPECT_LE(f.file_size(), c.limits.max_entry_bytes);
      total += f.file_size();
    }
    EXPECT_LE(total, c.limits.max_total_bytes);
    if (!c.breach) {
      EXPECT_TRUE(paths) << paths.error().full_text();
      continue;
    }
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, "Failed to write extracted file: extraction limit exceeded");
    EXPECT_FALSE(is_password_failure(paths.error()));
  }
}

// An entry whose data runs on past the size the directory records: writing stops there,
// whatever the method, and the archive's own bytes are at fault.
TEST(ExtractZip, StopsWritingAtTheRecordedSize) {
  // The recorded size and the CRC fit the first 1,000 zeros exactly. A reader that merely stopped
  // there would find both in order, so it has to notice that the stream still has data to give.
  constexpr uint64_t RECORDED = 1000;
  constexpr uint64_t INFLATES_TO = uint64_t{300} << 20;
  for (const bool deflate64 : {false, true}) {
    SCOPED_TRACE(deflate64 ? "Deflate64" : "Deflate");
    RawEntry e;
    e.name = "bomb.pdf";
    e.data = zero_bomb(INFLATES_TO, deflate64);
    e.method = deflate64 ? 9 : 8;
    e.size = RECORDED;
    e.crc = zeros_crc(RECORDED);
    test::TempDir tmp;
    const auto out = tmp / "out";
    fs::create_directory(out);
    auto paths = extract_zip(tmp.write("in.zip", build_zip({stored("first.pdf", "%PDF first"), e})), out);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, "Failed to write extracted file: bomb.pdf");
    // The outer message is the one a CRC fault gives too; only the cause tells that this entry ran
    // past its size.
    EXPECT_EQ(paths.error().cause->message, "the entry's data is longer than its recorded size");
    EXPECT_TRUE(is_archive_content_failure(paths.error()));
    EXPECT_FALSE(fs::exists(out / "bomb.pdf")) << "nothing of a failed entry is kept";
  }
}

// Shapes that once cost quadratic time, or slipped through: each must finish quickly and
// give exactly what the archive holds.
TEST(ExtractZip, ManyEntriesLongStubsAndShortDirectories) {
  std::vector<RawEntry> documents;
  for (int i = 0; i < 20000; ++i) documents.push_back(stored("docs/d" + std::to_string(i) + ".pdf", "%PDF " + std::to_string(i)));
  // Entry number i should get the name "inv (i+1).pdf", apart from the first: number 9,999 becomes
  // "inv (10000).pdf". Trying each number from 2 upwards for each entry would take about 50
  // million attempts.
  std::vector<RawEntry> one_name;
  for (int i = 0; i < 10000; ++i) one_name.push_back(stored("x" + std::to_string(i) + "/inv.pdf", std::to_string(i)));
  // The end record has no comment, so it is the last 22 bytes of the archive. The counts for this
  // disk and for the whole archive are at offsets 8 and 10 in it, and changing the low byte is
  // enough to turn 2 into 3.
  std::string short_directory = build_zip({stored("a.pdf", "a"), stored("b.pdf", "b")});
  // The end record's two entry counts say 3; the directory holds 2 records.
  short_directory[short_directory.size() - 22 + 8] = 3;
  short_directory[short_directory.size() - 22 + 10] = 3;
  const std::string end_record_only = empty_zip();

  struct Case {
    const char* what;
    std::string archive;
    size_t files;
    std::vector<std::pair<std::string, std::string>> samples;  // name, content
  };
  const std::vector<Case> cases = {
      {"20,000 documents", build_zip(documents), 20000, {{"d0.pdf", "%PDF 0"}, {"d19999.pdf", "%PDF 19999"}}},
      {"10,000 entries of one name", build_zip(one_name), 10000,
       {{"inv.pdf", "0"}, {"inv (2).pdf", "1"}, {"inv (10000).pdf", "9999"}}},
      {"8 MiB in front of the archive, as a self-extractor has",
       build_zip({stored("a.pdf", "%PDF stub")}, {}, std::string(8 << 20, 'M')), 1, {{"a.pdf", "%PDF stub"}}},
      {"an archive of its end record alone", end_record_only, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const auto out = tmp / "out";
    fs::create_directory(out);
    auto paths = extract_zip(tmp.write("in.zip", c.archive), out);
    ASSERT_TRUE(paths) << paths.error().full_text();
    EXPECT_EQ(paths->size(), c.files);
    // A set of the paths shows that no two entries were given the same name, which the plain count
    // above would not reveal.
    std::set<fs::path> distinct(paths->begin(), paths->end());
    EXPECT_EQ(distinct.size(), c.files);
    for (const auto& [name, content] : c.samples) EXPECT_EQ(test::read_file(out / name), content) << name;
  }

  test::TempDir tmp;
  auto damaged = extract_zip(tmp.write("short.zip", short_directory), tmp.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, "Failed to read ZIP archive");
  EXPECT_TRUE(is_archive_content_failure(damaged.error()));
}

// An honest Deflate entry of `size` zero bytes: a small archive that unpacks large.
RawEntry honest_zeros(std::string name, uint64_t size) {
  // CRC and size match the content, so a refusal of this entry can only come from a limit or from
  // the disk. The size must be at least 1, as zero_bomb requires.
  RawEntry e;
  e.name = std::move(name);
  e.data = zero_bomb(size, false);
  e.method = 8;
  e.size = size;
  e.crc = zeros_crc(size);
  return e;
}

// The disk must hold each entry and all after it, with the reserve to spare, before the
// entry is written; a disk that fills up while writing is a lack of space as well.
TEST(ExtractZip, ChecksFreeSpaceBeforeEachEntry) {
  constexpr uint64_t KiB = 1024;
  // The folder entry between the two files needs no space and must not upset the sum of what is
  // still to come.
  const std::string archive = build_zip({stored("a.pdf", std::string(40 * KiB, 'a')), stored("docs/", ""),
                                         stored("b.pdf", std::string(60 * KiB, 'b'))});
  constexpr uint64_t RESERVE = 100 * KiB;
  constexpr uint64_t NEEDED = 100 * KiB + RESERVE;  // both entries and the reserve
  struct Case {
    const char* what;
    std::vector<uint64_t> free;  // what the probe answers, check by check; the last one repeats
    std::vector<std::string> written;
  };
  // The need is 40 + 60 KiB for the files plus a reserve of 100 KiB, so 200 KiB before the first
  // entry. Once a.pdf is written, 60 + 100 = 160 KiB must still be free; the third case answers
  // one byte less, so b.pdf is refused while a.pdf stays.
  const std::vector<Case> cases = {
      {"room for both and the reserve", {NEEDED}, {"a.pdf", "b.pdf"}},
      {"one byte short: nothing is written", {NEEDED - 1}, {}},
      {"filled by someone else after the first entry", {NEEDED, NEEDED - 40 * KiB - 1}, {"a.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const auto out = tmp / "out";
    fs::create_directory(out);
    size_t checks = 0;
    ExtractionLimits limits;
    limits.min_free_bytes = RESERVE;
    // The count moves on with each check and is held at the last answer, so a list with one answer
    // serves however many checks are made.
    limits.free_space = [&](int) -> Result<uint64_t> { return c.free[std::min(checks++, c.free.size() - 1)]; };
    auto paths = extract_zip(tmp.write("in.zip", archive), out, limits);
    // The folder is looked at before the result, so that refusals too are held to exactly the
    // files listed for the case.
    EXPECT_EQ(listing(out), c.written);
    if (c.written.size() == 2) {
      EXPECT_TRUE(paths) << paths.error().full_text();
      continue;
    }
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, NO_SPACE_MESSAGE);
    EXPECT_TRUE(is_space_failure(paths.error()));
    EXPECT_FALSE(is_archive_content_failure(paths.error())) << "the archive is not at fault";
  }

  // A probe that cannot answer leaves it to the writes.
  test::TempDir tmp;
  fs::create_directory(tmp / "out");
  ExtractionLimits blind;
  blind.free_space = [](int) -> Result<uint64_t> { return Error("no answer"); };
  EXPECT_TRUE(extract_zip(tmp.write("in.zip", archive), tmp / "out", blind));

  // The disk fills up while an entry is written (the probe saw room): told as lack of space.
  test::SmallFileSystem small(tmp / "small", "1m");
  // The skip comes this late on purpose: the checks above need no mounted disk and have already
  // run by now.
  if (!small.mounted()) GTEST_SKIP() << "a small file system needs root";
  ExtractionLimits fooled;
  // The probe claims 1 TiB on a disk of 1 MiB, so the check beforehand passes and the 4 MiB file
  // fails in the middle of a write. That must give the same message as a refusal made in advance.
  fooled.free_space = [](int) -> Result<uint64_t> { return uint64_t{1} << 40; };
  auto full = extract_zip(tmp.write("big.zip", build_zip({honest_zeros("big.pdf", 4 << 20)})), tmp / "small", fooled);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, NO_SPACE_MESSAGE);
}

// Two archives unpacked at once on a small disk: each reserves its whole size beside what
// the other is about to write, so the disk never goes below the headroom, and each archive
// is either unpacked whole or refused with nothing of it written.
TEST(ExtractZip, ArchivesUnpackedAtOnceShareTheFreeSpace) {
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t HEADROOM = 2 * MiB;
  constexpr int ENTRIES = 4;
  test::TempDir tmp;
  const auto disk = tmp / "disk";
  // A real small disk where one can be mounted; else a folder that holds a fixed 16 MiB,
  // its free space being that less the bytes of the files in it.
  test::SmallFileSystem small(disk, "16m");
  if (!small.mounted()) fs::create_directory(disk);
  // Files appear and grow while this walks the folder, so it uses the calls that return errors
  // instead of throwing. A file whose size cannot be read is left out of the sum, and clearing the
  // code lets the walk go on.
  auto used = [&] {
    uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
      const auto n = fs::file_size(it->path(), ec);
      if (!ec) bytes += n;
      ec.clear();
    }
    return bytes;
  };
  const FreeSpaceProbe probe = small.mounted() ? FreeSpaceProbe(disk_free_space)
                                               : [&](int) -> Result<uint64_t> { return 16 * MiB - used(); };
  Fd disk_fd(::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(disk_fd.ok());
  // A probe that fails counts as no free space, so trouble with measuring shows up as a failed
  // test and not as a passed one.
  auto free_now = [&] { return probe(disk_fd.get()).value_or(0); };
  const uint64_t room = free_now() - HEADROOM;
  std::cout << "[ note ] " << (small.mounted() ? "a 16 MiB tmpfs" : "a folder of 16 MiB by its probe") << "\n";

  struct Case {
    const char* what;
    uint64_t each;  // bytes one archive unpacks to
    int unpacked;   // archives that fit
  };
  // In the plain folder, room is 16 - 2 = 14 MiB. Two archives of 6 MiB fit together; of two with
  // about 9.3 MiB only one does; 15 MiB is too much even alone. The MiB taken off in the first
  // case leaves a real file system space for its own records.
  const std::vector<Case> cases = {
      {"room for both", room / 2 - MiB, 2},
      {"room for one at a time", room * 2 / 3, 1},
      {"room for neither", room + MiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t entry_size = c.each / ENTRIES;
    std::vector<RawEntry> entries;
    for (int i = 0; i < ENTRIES; ++i) entries.push_back(honest_zeros(fmt::format("part{}.pdf", i), entry_size));
    const auto archive = tmp.write("in.zip", build_zip(entries));
    ExtractionLimits limits;
    limits.min_free_bytes = HEADROOM;
    limits.free_space = probe;

    std::atomic<bool> done{false};
    // The lowest value starts from a real measurement, so it means something even if the threads
    // finish before the watcher's first look.
    std::atomic<uint64_t> lowest{free_now()};
    std::thread watch([&] {
      while (!done) {
        lowest = std::min<uint64_t>(lowest, free_now());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Each thread writes only its own slot, and the slots are read after both have been joined, so
    // they need no lock. The optional gives a slot an empty state until its thread has a result.
    std::optional<Result<std::vector<fs::path>>> results[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> unpackers;
    for (int k = 0; k < 2; ++k) {
      const auto out = disk / fmt::format("out{}", k);
      fs::create_directory(out);
      // The index and folder are captured by value because both change or end with this turn of
      // the loop while the thread is still running. The rest outlives the threads and is taken by
      // reference.
      unpackers.emplace_back([&, k, out] {
        // Each thread reports in and waits for the other, so the two extractions start together.
        // Otherwise the first might be done before the second began, and nothing would have to be
        // shared.
        ++ready;
        while (ready < 2) std::this_thread::yield();
        results[k] = extract_zip(archive, out, limits);
      });
    }
    for (auto& t : unpackers) t.join();
    // The watcher is told to stop only after both extractions have ended, and is joined before its
    // lowest value is read.
    done = true;
    watch.join();

    int unpacked = 0;
    for (int k = 0; k < 2; ++k) {
      const auto out = disk / fmt::format("out{}", k);
      const auto& r = *results[k];
      if (r) {
        ++unpacked;
        ASSERT_EQ(r->size(), size_t{ENTRIES});
        for (const auto& p : *r) EXPECT_EQ(fs::file_size(p), entry_size);
      } else {
        // The loser has to fail before it writes: its claim is weighed against what the other
        // archive has reserved, not only against what is free on the disk at that moment.
        EXPECT_EQ(r.error().message, NO_SPACE_MESSAGE) << r.error().full_text();
        EXPECT_TRUE(listing(out).empty()) << "nothing of a refused archive is written";
      }
      // The output is deleted so that the next case starts with the full room again, as its sizes
      // assume.
      fs::remove_all(out);
    }
    EXPECT_EQ(unpacked, c.unpacked);
    EXPECT_GE(lowest.load(), HEADROOM) << "the disk went below the headroom";
  }
}

TEST(ExtractZip, TellsTheArchivesFaultsFromThisMachines) {
  // The outer message alone does not decide. "Failed to write extracted file" counts against the
  // archive when the cause is a CRC mismatch, but against this machine when a failed write lies
  // beneath it. Sync relies on this: a fault in the content will not go away by trying again,
  // while a full disk may.
  const std::vector<std::pair<Error, bool>> cases = {
      {Error("Failed to read ZIP archive", Error("no end of central directory record")), true},
      {Error("Failed to read ZIP entry", Error("the entry is encrypted and needs a password")), true},
      {Error(EXTRACTION_LIMIT_MESSAGE, Error("an entry is larger than allowed")), true},
      {Error("Failed to write extracted file: a.pdf", Error("CRC mismatch")), true},
      {Error("Failed to write extracted file: a.pdf", Error("cannot write the unpacked file", Error("No space left"))),
       false},
      {Error("Failed to create extracted file: a.pdf", Error("Permission denied")), false},
      {Error("Failed to open ZIP file", Error("Permission denied")), false},
  };
  for (const auto& [error, content] : cases) EXPECT_EQ(is_archive_content_failure(error), content) << error.full_text();
}

TEST(ExtractionRoot, IsPrivateAndOursOrRefused) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  fs::create_directory(data);
  const auto root = data / "extraction";
  EXPECT_EQ(extraction_root(data), root);
  auto a = create_extraction_dir(data);
  auto b = create_extraction_dir(data);
  ASSERT_TRUE(a && b);
  // Two calls over one data folder give two different folders under the same root, so extractions
  // that run side by side do not mix their files.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root);
  EXPECT_EQ(a->filename().string().size(), 36u);
  for (const auto& d : {root, *a}) {
    struct stat st{};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // A root of ours that someone opened up is closed again.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // The call has to put the permissions of an existing root right, not just accept that the folder
  // is there.
  ASSERT_TRUE(create_extraction_dir(data));
  struct stat st{};
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in the root's place is refused, not followed; so is a file.
  fs::remove_all(root);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", root);
  EXPECT_FALSE(create_extraction_dir(data));
  // A refusal is not enough by itself: nothing may have been created through the link before the
  // call failed.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  // This removes the link and leaves the folder it points to alone, which frees the name for the
  // plain file tried next.
  fs::remove(root);
  tmp.write("data/extraction", "a file");
  EXPECT_FALSE(create_extraction_dir(data));
  fs::remove(root);
  // Giving a folder to another user takes root's rights, so the case of a root owned by someone
  // else is checked only when the tests run as root.
  if (::geteuid() == 0) {
    fs::create_directory(root);
    ASSERT_EQ(::chown(root.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(create_extraction_dir(data));
    fs::remove(root);
  }
  // An engine without a data folder unpacks nowhere, least of all in the working folder.
  EXPECT_FALSE(create_extraction_dir(""));
  EXPECT_FALSE(create_extraction_dir("relative"));
  // With the obstacles gone the same data folder works again, so none of the refusals above left a
  // lasting mark.
  EXPECT_TRUE(create_extraction_dir(data));
}

TEST(Spool, KeepsAPrivateCopyUntilItIsRemoved) {
  test::TempDir tmp;
  test::ScopedEnv data_home("XDG_DATA_HOME", (tmp / "data").string());
  const auto original = tmp.write("x/inv.pdf", "invoice bytes");

  const auto spool = tmp / "data" / APP_IDENTIFIER / "spool";
  const std::string hash = sha256_hex("invoice bytes");
  auto spooled = spool_file(spool, original, hash);
  ASSERT_TRUE(spooled) << spooled.error().full_text();
  EXPECT_EQ(spooled->filename(), "inv.pdf");
  // Each copy lies in a subfolder of its own directly below the spool. That lets it keep the
  // document's name and still not clash with another copy of the same file.
  EXPECT_EQ(spooled->parent_path().parent_path(), tmp / "data" / APP_IDENTIFIER / "spool");
  EXPECT_EQ(test::read_file(*spooled), "invoice bytes");
  struct stat st{};
  ASSERT_EQ(::stat(spooled->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(is_spool_path(spool, *spooled));
  EXPECT_FALSE(is_spool_path(spool, original));

  // The same file with the same hash gives a second, independent copy, so removing the one cannot
  // take the content away from whoever holds the other.
  auto second = spool_file(spool, original, hash);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *spooled);

  // The original goes with its extraction folder; the copy stays readable.
  fs::remove(original);
  EXPECT_EQ(test::read_file(*spooled), "invoice bytes");

  ASSERT_TRUE(remove_spool_file(spool, *spooled));
  EXPECT_FALSE(fs::exists(*spooled));
  // The subfolder goes with its file, so used-up copies leave no empty folders behind.
  EXPECT_FALSE(fs::exists(spooled->parent_path()));
  EXPECT_TRUE(remove_spool_file(spool, *spooled)) << "removing twice is fine";
  EXPECT_TRUE(fs::exists(*second));

  const auto users_file = tmp.write("mine.pdf", "keep me");
  EXPECT_FALSE(remove_spool_file(spool, users_file));
  // This path begins with the spool's path but climbs out of it again. A comparison of the text
  // alone would accept it, so the dots have to be taken into account before anything is deleted.
  EXPECT_FALSE(remove_spool_file(spool, spool / ".." / ".." / "mine.pdf"));
  EXPECT_TRUE(fs::exists(users_file));

  EXPECT_FALSE(spool_file(spool, tmp / "gone.pdf", hash));
}

// ---- the archive step of folder sync ----

std::vector<std::string> column(const DatabasePtr& db, const std::string& sql) {
  // Returns the first column of each row as text, with a question mark for a null. A lock that is
  // held or SQL that fails to prepare also gives an empty list, so a mistyped query looks like a
  // table without rows.
  std::vector<std::string> out;
  auto lock = db->try_lock();
  if (!lock) return out;
  auto st = (*lock)->prepare(sql);
  if (!st) return out;
  for (auto row = st->step(); row && *row; row = st->step()) out.push_back(st->text(0).value_or("?"));
  return out;
}

// An engine over a real database whose service counts as unreachable: every file that
// process_file takes is parked, so no service call is made.
struct ArchiveStep : ::testing::Test {
  // Declared first and so destroyed last: the database and the engine are gone before the folder
  // that holds their files is removed.
  test::TempDir tmp;
  DatabasePtr db;
  std::shared_ptr<SyncEngine> engine;
  std::shared_ptr<test::RecordingEmitter> events = std::make_shared<test::RecordingEmitter>();

  void SetUp() override {
    fs::create_directory(data());
    db = test::make_test_database(tmp.path());
    auto lock = db->try_lock();
    ASSERT_TRUE(lock.has_value());
    auto seeded = (*lock)->execute_batch(
        "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, is_active, is_default) "
        "VALUES ('p1', 'Acme', 'http://127.0.0.1:1', 'ref-p1', 1, 1);"
        "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'qe1', 'Acme Ltd');"
        "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name) "
        "VALUES ('f1', 'p1', 'e1', '/nowhere', 'Inbox');");
    ASSERT_TRUE(seeded.ok()) << seeded.error().full_text();
    // The lock is given back here, so the queue, the credentials and the engine built next can use
    // the database.
    lock.reset();
    auto api = HttpApiClient::create(test::test_runtime().network_pool());
    ASSERT_TRUE(api);
    // The breaker has a threshold of 1, so the single failure recorded next is enough to make the
    // service count as unreachable.
    auto breaker = std::make_shared<CircuitBreaker>(1);
    breaker->record_failure();
    ASSERT_FALSE(breaker->is_online());
    engine = std::make_shared<SyncEngine>(db, *api, std::make_shared<SecureDbAuthProvider>(db),
                                          std::make_shared<OfflineQueue>(db, system_clock(), spool()), breaker,
                                          system_clock(), nullptr, data());
  }

  Result<ZipProcessResult> step(const std::string& archive, const std::string& folder_id = "f1") {
    // The archive always has the same path and replaces the one from the call before, so only its
    // content, and with it the hash passed on, differs between steps.
    const auto zip = tmp.write("incoming.zip", archive);
    return test::run(process_zip_archive(engine, events, test::test_runtime().blocking_pool(), folder_id, zip,
                                         "incoming.zip", sha256_hex(archive)));
  }

  fs::path data() const { return tmp / "data"; }
  fs::path root() const { return data() / "extraction"; }
  fs::path spool() const { return tmp / "spool"; }
};

void expect_summary(const ZipProcessResult& r, uint32_t extracted, uint32_t processed, uint32_t skipped,
                    uint32_t errors, const std::vector<std::string>& messages) {
  EXPECT_EQ(r.extracted, extracted);
  EXPECT_EQ(r.processed, processed);
  EXPECT_EQ(r.skipped, skipped);
  EXPECT_EQ(r.errors, errors);
  EXPECT_EQ(r.messages, messages);
}

TEST_F(ArchiveStep, TakesEachUnpackedFileAndParksItsOwnCopy) {
  const std::string inner = build_zip({stored("deep.pdf", "%PDF-1.4 deep")});
  const std::string archive =
      build_zip({stored("a.pdf", "%PDF-1.4 first"), stored("docs/", ""), stored("docs/b.pdf", "%PDF-1.4 second"),
                 stored("notes.txt", "plain text"), stored("Thumbs.db", "cache"), stored("inner.zip", inner)});

  auto first = step(archive);
  ASSERT_TRUE(first) << first.error().full_text();
  const std::string note = "incoming.zip: inner.zip is an archive inside an archive — extract it yourself";
  // Five files come out, the folder entry not counted: two PDFs are processed, notes.txt and
  // Thumbs.db are skipped, and the nested archive is the one error. The three figures add up to
  // the number extracted.
  expect_summary(*first, 5, 2, 2, 1, {note});
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_TRUE(fs::is_empty(root())) << "the extraction folder is removed";

  // The history names the documents' kept copies, which wait with their rows; the queue
  // holds copies of its own.
  for (const auto& p : column(db, "SELECT file_path FROM sync_history ORDER BY file_name")) {
    EXPECT_EQ(fs::path(p).parent_path().parent_path(), data() / "archived") << p;
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  const auto parked = column(db, "SELECT file_path FROM offline_queue ORDER BY file_name");
  ASSERT_EQ(parked.size(), 2u);
  EXPECT_TRUE(is_spool_path(spool(), parked[0]) && is_spool_path(spool(), parked[1]));
  EXPECT_EQ(fs::path(parked[0]).filename(), "a.pdf");
  EXPECT_EQ(test::read_file(parked[0]), "%PDF-1.4 first");
  EXPECT_EQ(test::read_file(parked[1]), "%PDF-1.4 second");
  // The nested archive is named to the page as left for the user, by the archive the user
  // can find and its name in it (when it is met in the listing, before or beside the
  // entries in flight).
  auto names = events->names();
  // The page may hear of the nested archive before, between or after the documents, so the events
  // are compared as a sorted list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file-detected", "file-detected", "sync-progress"}));
  const auto nested = events->payloads("sync-progress");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].at("current_file"), "incoming.zip");
  EXPECT_EQ(nested[0].at("error_message"), note);
  EXPECT_EQ(nested[0].at("errors"), 1);

  // The same archive again: its documents are known now.
  auto second = step(archive);
  ASSERT_TRUE(second) << second.error().full_text();
  // The two documents move from processed to skipped, which makes four with the text file and
  // Thumbs.db. The nested archive was never taken in, so it is reported again.
  expect_summary(*second, 5, 0, 4, 1, {note});
  EXPECT_EQ(column(db, "SELECT id FROM sync_history").size(), 2u);
  EXPECT_TRUE(fs::is_empty(root()));
}

// Archives from Japanese Windows (names in code page 932 whose characters end in the byte
// of a backslash) and from Info-ZIP reading a pipe (entries with a FIFO's mode): every
// document reaches the pipeline, under its own name.
TEST_F(ArchiveStep, TakesEveryDocumentOfJapaneseAndPipedArchives) {
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> names;  // as the history holds them, sorted
  };
  std::vector<Case> cases = {
      {"names in code page 932",
       build_zip({stored("\x88\xea\x97\x97\x95\x5c.pdf", "%PDF-1.4 list"),
                  stored("\x97\x5c\x92\xe8\x95\x5c.pdf", "%PDF-1.4 plan"),
                  stored("\x90\xbf\x8b\x81\x8f\x91.pdf", "%PDF-1.4 invoice"),
                  stored("2026\\\x97\xcc\x8e\xfb\x8f\x91.pdf", "%PDF-1.4 receipt")}),
       {"一覧表.pdf", "予定表.pdf", "請求書.pdf", "領収書.pdf"}},
      {"entries with a FIFO's mode",
       build_zip({unix_entry("piped.pdf", "%PDF-1.4 piped", S_IFIFO | 0600),
                  unix_entry("plain.pdf", "%PDF-1.4 plain", S_IFREG | 0644)}),
       {"piped.pdf", "plain.pdf"}},
  };
  if (have_tool("zip")) {
    // Info-ZIP itself, reading a named pipe (-FI) as it reads standard input.
    const fs::path dir = tmp / "piped";
    fs::create_directory(dir);
    // Opening a named pipe for writing waits for a reader, so the writer runs in the background,
    // and the timeout ends it if zip never opens the pipe. The doubled percent sign is for the
    // shell's printf, which writes a single one.
    ASSERT_EQ(sh(dir, "mkfifo from-pipe.pdf && (timeout 60 sh -c \"printf '%%PDF-1.4 from a pipe' > from-pipe.pdf\" &) "
                      "&& zip -q -FI piped.zip from-pipe.pdf"),
              0);
    cases.push_back({"Info-ZIP from a pipe", test::read_file(dir / "piped.zip"), {"from-pipe.pdf"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = static_cast<uint32_t>(c.names.size());
    auto r = step(c.archive);
    ASSERT_TRUE(r) << r.error().full_text();
    // Extracted and processed are equal and no messages are allowed, so a document lost to its
    // name or its mode cannot hide behind the others.
    expect_summary(*r, n, n, 0, 0, {});
    auto names = column(db, "SELECT file_name FROM sync_history ORDER BY file_name");
    auto want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // Both tables are emptied so that the next case's history holds its own names only.
    ASSERT_TRUE(db->try_lock().value()->execute_batch("DELETE FROM sync_history; DELETE FROM offline_queue;").ok());
  }
}

TEST_F(ArchiveStep, AnArchiveThatCannotBeUnpackedGivesOneMessage) {
  RawEntry encrypted = stored("secret.pdf", "xxxxxxxxxxxxSECRET");
  encrypted.flags = 1;
  std::vector<RawEntry> folders;
  // The loop runs up to and including the maximum, which makes one entry more than is allowed.
  for (uint64_t i = 0; i <= MAX_ZIP_ENTRIES; ++i) folders.push_back(stored("d" + std::to_string(i) + "/", ""));
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an encrypted entry after a good one", build_zip({stored("good.pdf", "%PDF-1.4 good"), encrypted}),
       "Password-protected archive — cannot extract automatically"},
      {"not a ZIP archive", "%PDF-1.4 named like an archive", "Failed to extract ZIP: Failed to read ZIP archive"},
      {"more entries than allowed", build_zip(folders),
       "Failed to extract ZIP: Failed to write extracted file: extraction limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = step(c.archive);
    ASSERT_TRUE(r) << r.error().full_text();
    // An archive that cannot be unpacked is not a failed step: the result is a success with zero
    // counts and one message for the user. Even the good entry before the encrypted one is not
    // counted.
    expect_summary(*r, 0, 0, 0, 0, {c.message});
    EXPECT_TRUE(fs::is_empty(root()));
  }
  EXPECT_TRUE(column(db, "SELECT id FROM sync_history").empty()) << "nothing of these archives is processed";
  EXPECT_TRUE(events->names().empty());
}

TEST_F(ArchiveStep, CountsFilesThatProcessingRefuses) {
  // A folder id the history cannot route: process_file fails for each file.
  auto r = step(build_zip({stored("c.pdf", "%PDF-1.4 c"), stored("d.pdf", "%PDF-1.4 d")}), "no-such-folder");
  ASSERT_TRUE(r) << r.error().full_text();
  // Files that came out well are counted as extracted, and their failure in processing appears
  // only in the error count, without a message for each.
  expect_summary(*r, 2, 0, 0, 2, {});
  EXPECT_TRUE(fs::is_empty(root()));
}

// Folder sync over archives the step cannot unpack: each is an error the page is told
// about, and the same bytes are never unpacked twice, also after a restart.
struct ArchiveSync : ArchiveStep {
  // The base class is built first, so its temporary folder is already there when this member is
  // set.
  fs::path inbox = tmp / "inbox";
  void SetUp() override {
    ArchiveStep::SetUp();
    fs::create_directory(inbox);
    auto lock = db->try_lock();
    ASSERT_TRUE(lock.has_value());
    // The base set-up gave the configured folder a path that does not matter to it; a folder sync
    // needs a real one. The statement has no condition because there is only one folder row.
    ASSERT_TRUE((*lock)->execute_batch("UPDATE folder_configs SET folder_path = '" + inbox.string() + "';"));
  }
  Result<SyncResult> sync(const std::shared_ptr<SyncEngine>& with) {
    return test::run(sync_folder(with, events, test::test_runtime().blocking_pool(), "f1"));
  }
  // The engine of the next start: a new connection to the same file.
  std::shared_ptr<SyncEngine> restarted() const {
    // Only what was written to the database can reach this engine, as the connection and the
    // engine's own memory are new. That is how the tests tell lasting knowledge from a cache. The
    // breaker is opened again so that this engine stays offline too.
    auto reopened = test::make_test_database(tmp.path());
    auto breaker = std::make_shared<CircuitBreaker>(1);
    breaker->record_failure();
    auto api = HttpApiClient::create(test::test_runtime().network_pool());
    EXPECT_TRUE(api);
    return std::make_shared<SyncEngine>(reopened, *api, std::make_shared<SecureDbAuthProvider>(reopened),
                                        std::make_shared<OfflineQueue>(reopened, system_clock(), spool()), breaker,
                                        system_clock(), nullptr, data());
  }
  // The "sync-progress" event after the archive.
  Json last_progress() const {
    auto all = events->payloads(SYNC_PROGRESS_EVENT);
    // With no event yet this gives a null value, so a test must expect the event to be there
    // before it reads fields from it.
    return all.empty() ? Json() : all.back();
  }
  // An engine whose profile reaches `svc`.
  std::shared_ptr<SyncEngine> online(const test::FakeService& svc) {
    {
      // The inner block ends the lock before the credentials are stored, which needs the same
      // database.
      auto lock = db->try_lock();
      EXPECT_TRUE(lock.has_value());
      EXPECT_TRUE((*lock)->execute_batch("UPDATE profiles SET quorvik_url = '" + svc.base_url() + "';"));
    }
    auto auth = std::make_shared<SecureDbAuthProvider>(db);
    // The key is filed under the reference the seeded profile carries, which is how the engine
    // finds it.
    EXPECT_TRUE(test::run(auth->store_credentials("ref-p1", "qk_test_key")).ok());
    auto api = HttpApiClient::create(test::test_runtime().network_pool());
    EXPECT_TRUE(api);
    return std::make_shared<SyncEngine>(db, *api, auth, std::make_shared<OfflineQueue>(db, system_clock(), spool()),
                                        std::make_shared<CircuitBreaker>(), system_clock(), nullptr, data());
  }
  static constexpr const char* UPLOAD_PATH = "/api/v1/ap/invoices/upload-and-extract";
  // Counts the requests the service received, whatever it answered, so an upload that was refused
  // or lost its reply counts as well.
  static size_t uploads(const test::FakeService& svc) {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.path == UPLOAD_PATH ? 1 : 0;
    return n;
  }
  // The archive saved anew with the same content: a later modification time.
  void save_anew(const fs::path& archive) {
    // Only the time changes; the bytes and their hash stay the same. Ten seconds is more than the
    // coarsest file systems round to, so the change is sure to be seen.
    fs::last_write_time(archive, fs::last_write_time(archive) + std::chrono::seconds(10));
  }
};

TEST_F(ArchiveSync, EachArchiveThatCannotBeUnpackedIsAnError) {
  std::string short_directory = build_zip({stored("a.pdf", "%PDF a"), stored("b.pdf", "%PDF b")});
  // Only the count for the whole archive is raised here, and the one for this disk stays at 2. The
  // disagreement with the directory must still be found.
  short_directory[short_directory.size() - 22 + 10] = 3;
  const std::string end_record_only = empty_zip();
  struct Case {
    const char* what;
    std::string archive;
    uint32_t errors;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"an archive of its end record alone holds nothing, which is no error", end_record_only, 0, std::nullopt},
      {"a central directory shorter than its end record says", short_directory, 1,
       "Failed to extract ZIP: Failed to read ZIP archive"},
      {"not an archive at all", "%PDF-1.4 named like an archive", 1, "Failed to extract ZIP: Failed to read ZIP archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The inbox is made anew for each case, so the counts of a pass belong to one archive.
    fs::remove_all(inbox);
    fs::create_directory(inbox);
    tmp.write("inbox/batch.zip", c.archive);
    test::LogCapture logs(spdlog::level::warn);
    auto r = sync(engine);
    ASSERT_TRUE(r) << r.error().full_text();
    // The archive counts as the file processed even when unpacking fails; the failure is told by
    // the error count and the progress event, not by a failed sync.
    EXPECT_EQ(r->processed, 1u);
    EXPECT_EQ(r->queued, 0u);
    EXPECT_EQ(r->errors, c.errors);
    const Json progress = last_progress();
    EXPECT_EQ(progress["errors"], c.errors);
    if (c.message) {
      EXPECT_EQ(progress.value("error_message", std::string()), *c.message);
      EXPECT_TRUE(logs.contains("Failed to process ZIP batch.zip: " + *c.message)) << logs.joined();
    } else {
      EXPECT_FALSE(progress.contains("error_message"));
    }
  }
  EXPECT_TRUE(column(db, "SELECT id FROM sync_history").empty());
}

// An entry the service refused for its size is not sent again by later passes over the
// same archive; the same bytes dropped into the folder loose are the user's way to send it.
TEST_F(ArchiveSync, AnEntryRefusedForItsSizeIsNotSentAgain) {
  test::FakeService svc;
  // This reply stays in force for each upload, so the number of requests shows what the client
  // decided and not a change of mind by the service.
  svc.set_reply("POST", UPLOAD_PATH, {413, R"({"message":"file too large"})"});
  auto with = online(svc);
  auto uploads = [&] { return ArchiveSync::uploads(svc); };
  const auto archive = tmp.write("inbox/batch.zip", build_zip({stored("big.pdf", "%PDF-1.4 big")}));
  ASSERT_TRUE(sync(with));
  ASSERT_EQ(uploads(), 1u);
  auto again = sync(with);
  ASSERT_TRUE(again);
  EXPECT_EQ(uploads(), 1u) << "the refused entry is not sent again";
  // The refusal is reported in the pass where it happened; later passes treat the entry as settled
  // and count no new error.
  EXPECT_EQ(again->errors, 0u);
  tmp.write("inbox/big.pdf", "%PDF-1.4 big");
  ASSERT_TRUE(sync(with));
  EXPECT_EQ(uploads(), 2u) << "the same bytes loose go out";
  save_anew(archive);
  ASSERT_TRUE(sync(with));
  // One more request, not two: the archive's entry goes out again, while the loose file, which has
  // not changed, stays settled.
  EXPECT_EQ(uploads(), 3u) << "the archive saved anew is the user's new try";
}

// An entry whose reply was lost belongs to its archive: passes over the same archive leave
// it in doubt, and only the archive saved anew sends it once more, flagged.
TEST_F(ArchiveSync, AnEntryInDoubtIsSentAgainOnlyWhenItsArchiveIsSavedAnew) {
  const std::string extracted =
      R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],"overall_confidence":0.9,)"
      R"("vendor_name":"Acme Supplies","amount":1180.0})";
  test::FakeService svc;
  // The service receives the whole upload, but its answer breaks off, so the client cannot know
  // whether a draft was made. This reply is queued for the first upload alone; later ones get the
  // complete one set below.
  test::FakeReply cut{200, extracted};
  cut.body_cut = true;
  svc.queue_reply("POST", UPLOAD_PATH, cut);
  svc.set_reply("POST", UPLOAD_PATH, {200, extracted});
  auto with = online(svc);
  const auto archive = tmp.write("inbox/batch.zip", build_zip({stored("doubt.pdf", "%PDF-1.4 in doubt")}));
  // Status and duplicate flag are joined into one value, and the row order is the order of
  // insertion, so the list reads as the document's history.
  auto rows = [&] { return column(db, "SELECT status || '|' || is_duplicate_warning FROM sync_history ORDER BY rowid"); };

  ASSERT_TRUE(sync(with));
  ASSERT_EQ(uploads(svc), 1u);
  const std::string in_doubt = "error|0";
  ASSERT_EQ(rows(), std::vector<std::string>{in_doubt});
  ASSERT_EQ(column(db, "SELECT error_message FROM sync_history"),
            std::vector<std::string>{UPLOAD_REPLY_LOST_MESSAGE});
  for (int pass = 0; pass < 2; ++pass) {
    auto again = sync(with);
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(again->errors, 0u);
  }
  EXPECT_EQ(uploads(svc), 1u) << "passes over the unchanged archive send nothing";
  EXPECT_EQ(rows(), std::vector<std::string>{in_doubt});

  save_anew(archive);
  ASSERT_TRUE(sync(with));
  EXPECT_EQ(uploads(svc), 2u);
  const auto after = rows();
  ASSERT_EQ(after.size(), 2u);
  // The new try adds a second row and marks it as a possible duplicate, because the first upload
  // may have arrived after all.
  EXPECT_EQ(after[1], "pending|1") << "the second copy waits for review as a possible duplicate";
  ASSERT_TRUE(sync(with));
  EXPECT_EQ(uploads(svc), 2u);
}

TEST_F(ArchiveSync, ARefusedBombIsUnpackedOnceUntilItsContentChanges) {
  // One MiB above the default limit for an entry, so the archive is refused with the settings that
  // sync uses and no special limits are needed.
  constexpr uint64_t SIZE = MAX_EXTRACTED_ENTRY_BYTES + (1 << 20);
  RawEntry bomb;
  bomb.name = "bomb.pdf";
  bomb.data = zero_bomb(SIZE, false);
  bomb.method = 8;
  bomb.size = SIZE;
  bomb.crc = zeros_crc(SIZE);
  tmp.write("inbox/bomb.zip", build_zip({bomb}));
  const std::string refused = "Failed to extract ZIP: Failed to write extracted file: extraction limit exceeded";
  test::LogCapture logs(spdlog::level::debug);
  // The log line written at the start of an extraction is what shows that an archive was really
  // opened again; the counts in the sync result look the same either way.
  auto unpacked = [&] {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find("Extracting ZIP bomb.zip") != std::string::npos;
    return n;
  };
  // The refusal is told on each pass although the archive is unpacked only once, so the message
  // must come from what was recorded. A full disk, tested further down, is told once instead.
  auto expect_refused = [&](const Result<SyncResult>& r) {
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->processed, 1u);
    EXPECT_EQ(r->errors, 1u);
    EXPECT_EQ(last_progress()["error_message"], refused);
  };

  expect_refused(sync(engine));
  EXPECT_EQ(unpacked(), 1u);
  expect_refused(sync(engine));
  EXPECT_EQ(unpacked(), 1u) << "the same bytes are not unpacked again";

  auto after_restart = restarted();
  expect_refused(sync(after_restart));
  EXPECT_EQ(unpacked(), 1u);

  // New content under the same name is tried afresh.
  tmp.write("inbox/bomb.zip", build_zip({stored("fixed.pdf", "%PDF-1.4 fixed")}));
  auto fixed = sync(after_restart);
  ASSERT_TRUE(fixed) << fixed.error().full_text();
  EXPECT_EQ(fixed->errors, 0u);
  EXPECT_EQ(fixed->queued, 1u);
  // The second extraction is the one for the new content: the record belongs to the archive's
  // bytes and not to its file name.
  EXPECT_EQ(unpacked(), 2u);
  EXPECT_TRUE(fs::is_empty(root()));
}

// An honest archive larger than the disk can hold: one failure, told once, nothing left
// behind; later syncs (after a restart too) tell nothing more while the disk is as full,
// and once there is room its document is taken.
TEST_F(ArchiveSync, AnArchiveTheDiskCannotHoldIsToldOnceUntilThereIsRoom) {
  // The small disk is mounted over the data folder only, where archives are unpacked. The
  // database, the inbox and the spool lie beside it and keep their space, so the lack of room
  // concerns the extraction alone.
  test::SmallFileSystem small(data(), "64m");
  if (!small.mounted()) GTEST_SKIP() << "a small file system needs root";
  const std::string archive = build_zip({honest_zeros("scan.pdf", 100 << 20)});
  // The archive itself would fit many times over: 100 MiB of zeros take about 660 KB. It is the
  // unpacked size that the disk of 64 MiB cannot hold.
  ASSERT_LT(archive.size(), 1u << 20);
  tmp.write("inbox/scans.zip", archive);
  test::LogCapture logs(spdlog::level::warn);
  auto told = [&] {
    size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find("Failed to process ZIP scans.zip") != std::string::npos;
    return n;
  };

  auto first = sync(engine);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->errors, 1u);
  EXPECT_EQ(first->queued, 0u);
  EXPECT_EQ(last_progress()["error_message"], NO_SPACE_SUMMARY);
  EXPECT_TRUE(fs::is_empty(root())) << "nothing is left behind";

  // The second engine knows only what the database holds, so the silence must survive a restart.
  // The archive is still untaken, yet these passes report neither an error nor a queued file.
  for (const auto& with : {engine, restarted()}) {
    auto again = sync(with);
    ASSERT_TRUE(again) << again.error().full_text();
    EXPECT_EQ(again->errors, 0u);
    EXPECT_EQ(again->queued, 0u);
    EXPECT_FALSE(last_progress().contains("error_message"));
    EXPECT_TRUE(fs::is_empty(root()));
  }
  EXPECT_EQ(told(), 1u);
  EXPECT_TRUE(column(db, "SELECT id FROM sync_history").empty());

  ASSERT_TRUE(small.resize("256m"));
  auto roomy = sync(engine);
  ASSERT_TRUE(roomy) << roomy.error().full_text();
  EXPECT_EQ(roomy->errors, 0u);
  // The archive was not touched in between: more room alone is enough for it to be tried again,
  // unlike a refusal that lies in the content.
  EXPECT_EQ(roomy->queued, 1u);
  EXPECT_EQ(column(db, "SELECT file_name FROM sync_history"), std::vector<std::string>{"scan.pdf"});
  EXPECT_TRUE(column(db, "SELECT file_hash FROM failed_archives").empty()) << "a later lack of space is told again";
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(ArchiveStep, FailsWhenNoPrivateExtractionFolderCanBeMade) {
  fs::create_directory(tmp / "elsewhere");
  // The link stands where the extraction root would be made, and following it would put the user's
  // documents into a folder that is not private.
  fs::create_directory_symlink(tmp / "elsewhere", root());
  auto r = step(build_zip({stored("a.pdf", "%PDF-1.4 a")}));
  // Here the step itself fails, unlike with an archive that cannot be unpacked: the trouble lies
  // with this machine, so it must not be put down to the archive as a message about its content.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to create temp extraction directory");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

}  // namespace
}  // namespace quorvik
