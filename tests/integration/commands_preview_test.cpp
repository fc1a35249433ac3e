// File previews through the dispatcher, on real files.

#include "command_fixture.h"

#include "commands/preview.h"
#include "util/encoding.h"
#include "util/utf8.h"

#include <sys/stat.h>

#include <filesystem>

namespace quorvik::test {
namespace {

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

}  // namespace
}  // namespace quorvik::test
