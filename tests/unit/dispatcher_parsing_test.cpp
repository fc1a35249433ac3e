// The text rules behind the commands: CSV preview lines and cloud providers of a path.

#include "commands/cloud_folders.h"
#include "commands/preview.h"

#include <gtest/gtest.h>

namespace quorvik {
namespace {

TEST(SplitCsvLine, QuotesAndTrimming) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  } cases[] = {
      {"a, b ,c", {"a", "b", "c"}},
      {"\"x, y\",z", {"x, y", "z"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a,", {"a", ""}},
      {"", {""}},
      {"\"open,quote", {"open,quote"}},
      {"ab\"c,d\"e", {"abc,de"}},
      {"a\"\"b", {"ab"}},
      {"\" padded \"", {"padded"}},
      {"\xC2\xA0x\xE2\x80\x83,y", {"x", "y"}},         // no-break and em space are white space
      {"\vx\xC2\x85,\xC2\x85y\v", {"x", "y"}},            // so are U+000B and U+0085
      {"\xEF\xBB\xBFid,n", {"\xEF\xBB\xBFid", "n"}},  // a BOM is not
  };
  for (const auto& c : cases) EXPECT_EQ(split_csv_line(c.line), c.fields) << c.line;
}

TEST(DetectCloudProvider, FirstMatchingRuleWins) {
  struct Case {
    const char* path;
    std::optional<std::string> provider;
  } cases[] = {
      {"/home/u/Dropbox/Bills", "dropbox"},
      {"/home/u/OneDrive/dropbox", "dropbox"},
      {"/home/u/onedrive", "onedrive"},
      {"D:\\Work\\GOOGLE DRIVE\\Bills", "gdrive"},
      {"G:\\Invoices", "gdrive"},
      {"g:\\x", "gdrive"},
      {"G:", std::nullopt},
      {"/data/iCloud/x", "icloud"},
      {"/home/u/Library/Mobile Documents/com~apple~CloudDocs", std::nullopt},
      {"", std::nullopt},
      {"/srv/invoices", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_cloud_provider(c.path), c.provider) << c.path;
}

}  // namespace
}  // namespace quorvik
