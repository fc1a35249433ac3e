#include "platform/paths.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quorvik {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The data folder as a restored or copied profile leaves it: open to others, its files
// readable or writable by all. It is closed to them, and so is each file in it; a folder
// inside keeps its mode (what uses it makes it private), a link stays as it is.
TEST(DataFolder, OpenFolderAndItsFilesAreMadePrivate) {
  test::TempDir home;
  const fs::path dir = home / "share" / "com.quorvik.desktop";
  ASSERT_TRUE(make_data_dir_private(dir).ok()) << "made with its parents";
  EXPECT_EQ(mode_of(dir), 0700u);

  const std::vector<std::pair<std::string, unsigned>> files = {
      {"shell-settings.json", 0644}, {"quorvik.db", 0666}, {"sign-in-pending", 0600}, {"credentials.json", 0604}};
  for (const auto& [name, mode] : files) {
    ASSERT_EQ(::chmod(home.write("share/com.quorvik.desktop/" + name, "{}").c_str(), mode), 0);
  }
  fs::create_directory(dir / "spool");
  ASSERT_EQ(::chmod((dir / "spool").c_str(), 0755), 0);
  fs::create_symlink("quorvik.db", dir / "link");
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

  auto made = make_data_dir_private(dir);
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const auto& [name, mode] : files) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  EXPECT_EQ(mode_of(dir / "spool"), 0755u);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(test::read_file(dir / "shell-settings.json"), "{}");
}

// A folder of another user, or anything of another user in ours (put there while it was
// open), is refused, naming it. Giving a file to another user takes root.
TEST(DataFolder, AnythingOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t OTHER = 65534;
  struct Case {
    const char* name;
    const char* given_away;  // inside the data folder; "" is the folder itself
  };
  for (const Case& c : {Case{"a file of another user", "shell-settings.json"},
                        Case{"a folder of another user", "web-process"}, Case{"the folder itself", ""}}) {
    test::TempDir home;
    const fs::path dir = home / "com.quorvik.desktop";
    ASSERT_TRUE(make_data_dir_private(dir).ok()) << c.name;
    home.write("com.quorvik.desktop/shell-settings.json", "{}");
    fs::create_directory(dir / "web-process");
    const fs::path given = std::string(c.given_away).empty() ? dir : dir / c.given_away;
    ASSERT_EQ(::chown(given.c_str(), OTHER, OTHER), 0) << c.name;
    auto refused = make_data_dir_private(dir);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message.rfind(given.string() + " belongs to another user", 0), 0u)
        << c.name << ": " << refused.error().message;
  }
}

}  // namespace
}  // namespace quorvik
