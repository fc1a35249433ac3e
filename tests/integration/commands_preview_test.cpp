// File previews through the dispatcher, on real files.

#include "command_fixture.h"

#include "commands/preview.h"
#include "util/encoding.h"
#include "util/utf8.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvik::test {
namespace {

// This process's resident memory: its peak since the last reset, and its size now (bytes).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
uint64_t resident_memory(const std::string& key) {  // "VmHWM" (peak) or "VmRSS" (now)
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(key + ":")) continue;
    uint64_t kib = 0;
    std::istringstream(line.substr(key.size() + 1)) >> kib;
    return kib * 1024;
  }
  ADD_FAILURE() << "no " << key << " in /proc/self/status";
  return 0;
}

class PreviewCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    seed();
  }
  // An entry for `path` with the stored extension `ext`; gives the answer of the preview.
  Answer preview(const std::filesystem::path& path, const std::string& ext) {
    const std::string id = "e" + std::to_string(++n_);
    insert_history(id, {{"file_path", path.string()}, {"file_extension", ext}});
    return call("get_file_preview", Json{{"entryId", id}});
  }
  std::filesystem::path sized(const std::string& name, uint64_t size) {
    auto p = files.write(name, "");
    std::filesystem::resize_file(p, size);
    return p;
  }
  int n_ = 0;
};

TEST_F(PreviewCommands, EachTypeHasItsAnswer) {
  auto jpg = files.write("scan.JPG", "\xFF\xD8\xFF\xE0 jpeg");
  EXPECT_EQ(preview(jpg, "JPG").json,
            R"({"data_uri":"data:image/jpeg;base64,)" + base64_encode(as_bytes("\xFF\xD8\xFF\xE0 jpeg")) +
                R"(","file_extension":"jpg","file_type":"image"})");
  EXPECT_EQ(preview(files.write("empty.png", ""), "png").value()["data_uri"], "data:image/png;base64,");

  auto pdf = files.write("a.pdf", "%PDF");
  EXPECT_EQ(preview(pdf, "pdf").json, R"({"file_path":")" + pdf.string() + R"(","file_type":"pdf"})");
  for (const char* ext : {"tif", "HEIC", "xlsx", ""}) {
    auto other = files.write(std::string("x.") + ext, "data");
    auto lower = utf8_lower(ext);
    EXPECT_EQ(preview(other, ext).json, R"({"file_extension":")" + lower + R"(","file_path":")" + other.string() +
                                            R"(","file_type":"unsupported"})");
  }
}

TEST_F(PreviewCommands, CsvRows) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += fmt::format("{},\" v{} \"\r\n", i, i);
  auto big = preview(files.write("big.csv", text), "csv").value();
  EXPECT_EQ(big["rows"].size(), 20u);
  EXPECT_EQ(big["rows"][0].dump(), R"(["1","v1"])");
  EXPECT_EQ(big["total_lines"], 25);
  EXPECT_EQ(big["preview_lines"], 20);

  auto small = preview(files.write("small.csv", "\xEF\xBB\xBFh1,h2\n\nlast,\"a \"\"q\"\"\""), "CSV");
  EXPECT_EQ(small.json, "{\"file_type\":\"csv\",\"preview_lines\":3,\"rows\":[[\"\xEF\xBB\xBFh1\",\"h2\"],[\"\"],"
                        "[\"last\",\"a \\\"q\\\"\"]],\"total_lines\":3}");
  EXPECT_EQ(preview(files.write("empty.csv", ""), "csv").json,
            R"({"file_type":"csv","preview_lines":0,"rows":[],"total_lines":0})");
  EXPECT_EQ(preview(files.write("latin1.csv", "caf\xE9,1\n"), "csv").error,
            "Failed to read CSV file: stream did not contain valid UTF-8");
}

// A shown row keeps a bounded start of its line: its first bytes, cut where a character
// starts, and of those its first fields. The lines are still all counted.
TEST_F(PreviewCommands, CsvRowsAreBounded) {
  const std::string euro = "\xE2\x82\xAC";
  std::string many;
  for (int i = 1; i <= 300; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  std::string euros;
  while (euros.size() < 2 * CSV_PREVIEW_ROW_BYTES) euros += euro;
  struct Case {
    std::string name, line;
    size_t fields;           // in the shown row
    size_t last_field_size;  // of its last field
  };
  const Case cases[] = {
      {"a line of commas as large as a preview may be", std::string(MAX_PREVIEW_BYTES, ','), CSV_PREVIEW_FIELDS, 0},
      {"more fields than a row keeps", many, CSV_PREVIEW_FIELDS, 3},
      {"one field longer than a row keeps", std::string(CSV_PREVIEW_ROW_BYTES + 10, 'x') + "\n", 1,
       CSV_PREVIEW_ROW_BYTES},
      {"the bound inside a character", euros, 1, CSV_PREVIEW_ROW_BYTES / 3 * 3},
      {"a CR before the LF just past the bound", std::string(CSV_PREVIEW_ROW_BYTES, 'y') + "\r\nnext\n", 1,
       CSV_PREVIEW_ROW_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = preview(files.write("wide.csv", c.line), "csv");
    ASSERT_TRUE(answer.ok) << answer.error;
    const OrderedJson out = answer.value();
    EXPECT_EQ(out["total_lines"], std::count(c.line.begin(), c.line.end(), '\n') + (c.line.back() != '\n'));
    const auto& row = out["rows"][0];
    ASSERT_EQ(row.size(), c.fields);
    const auto& last = row.back().get_ref<const std::string&>();
    EXPECT_EQ(last.size(), c.last_field_size);
    EXPECT_TRUE(is_valid_utf8(last));
    // The answer stays the size of what a preview shows, whatever the size of the line.
    EXPECT_LT(answer.json.size(), CSV_PREVIEW_LINES * (CSV_PREVIEW_ROW_BYTES + 8 * CSV_PREVIEW_FIELDS));
  }
  EXPECT_EQ(preview(files.write("wide.csv", many), "csv").value()["rows"][0][CSV_PREVIEW_FIELDS - 1], "256");
}

TEST_F(PreviewCommands, RefusedFiles) {
  auto gone = files.path() / "gone.pdf";
  EXPECT_EQ(preview(gone, "pdf").error,
            "File no longer exists at: " + gone.string() + ". It may have been moved or deleted.");
  EXPECT_EQ(call("get_file_preview", Json{{"entryId", "nope"}}).error, "Entry not found");

  EXPECT_TRUE(preview(sized("limit.png", MAX_PREVIEW_BYTES), "png").ok);
  EXPECT_EQ(preview(sized("over.png", MAX_PREVIEW_BYTES + 1), "png").error,
            "File too large for preview (50.0 MB). Maximum is 50 MB.");
  EXPECT_EQ(preview(sized("huge.pdf", 70ull * 1048576), "pdf").error,
            "File too large for preview (70.0 MB). Maximum is 50 MB.");

  // A pipe in the file's place is neither waited on nor read.
  auto fifo = files.path() / "x.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(preview(fifo, "csv").error, "Failed to read CSV file: Not a regular file");
  EXPECT_EQ(preview(fifo, "png").error, "Failed to read file: Not a regular file");
  auto link = files.path() / "link.jpg";
  std::filesystem::create_symlink(fifo, link);
  EXPECT_EQ(preview(link, "jpg").error, "Failed to read file: Not a regular file");
}

// A preview costs about the memory of its answer: a CSV file of 50 MB of line feeds keeps
// its 20 rows only, and an image is encoded straight into its data URI.
TEST_F(PreviewCommands, MemoryStaysNearTheSizeOfTheAnswer) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every byte written";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory resident in its quarantine";
#endif
  auto newlines = files.path() / "newlines.csv";
  {
    std::ofstream out(newlines, std::ios::binary);
    const std::string piece(1 << 20, '\n');
    for (uint64_t n = 0; n < MAX_PREVIEW_BYTES; n += piece.size()) out << piece;
  }
  insert_history("csv", {{"file_path", newlines.string()}, {"file_extension", "csv"}});
  insert_history("png", {{"file_path", sized("big.png", MAX_PREVIEW_BYTES).string()}, {"file_extension", "png"}});

  // The peak resident memory while the command ran, over what was resident before.
  auto growth = [&](const std::string& id, OrderedJson& answer) {
    reset_peak_memory();
    const uint64_t before = resident_memory("VmRSS");
    auto r = run(dispatch_command(app, state, "get_file_preview", Json{{"entryId", id}}));
    const uint64_t peak = resident_memory("VmHWM");
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (r) answer = std::move(*r);
    return peak > before ? peak - before : 0;
  };
  constexpr uint64_t MiB = 1 << 20;

  OrderedJson csv;
  EXPECT_LT(growth("csv", csv), 16 * MiB);
  EXPECT_EQ(csv["total_lines"], MAX_PREVIEW_BYTES);
  EXPECT_EQ(csv["preview_lines"], 20);

  OrderedJson png;
  const uint64_t uri_size = std::string_view("data:image/png;base64,").size() + MAX_PREVIEW_BYTES / 3 * 4 + 4;
  // The answer and at most one copy of it on its way back here; reading the file whole,
  // encoding it and formatting and converting the text held about five times as much.
  EXPECT_LT(growth("png", png), 2 * uri_size + uri_size / 4);
  EXPECT_EQ(png["data_uri"].get_ref<const std::string&>().size(), uri_size);

  // The bridge's reply is written around the data URI in its own buffer: no second copy.
  auto answer = run(dispatch_command(app, state, "get_file_preview", Json{{"entryId", "png"}}));
  reset_peak_memory();
  const uint64_t before = resident_memory("VmRSS");
  std::string reply = bridge_reply(std::move(answer));
  const uint64_t peak = resident_memory("VmHWM");
  EXPECT_LT(peak > before ? peak - before : 0, uri_size / 8);
  const std::string head = R"({"ok":true,"value":{"data_uri":"data:image/png;base64,)";
  const std::string tail = R"(","file_extension":"png","file_type":"image"}})";
  ASSERT_EQ(reply.size(), uri_size + head.size() + tail.size() - 22);
  EXPECT_TRUE(reply.starts_with(head + "AAAA")) << reply.substr(0, 80);
  EXPECT_TRUE(reply.ends_with(tail)) << reply.substr(reply.size() - 80);
}

}  // namespace
}  // namespace quorvik::test
