/*
 * Exercises the rules that decide which files are taken in, in three layers: the name rules,
 * judged on the path text alone, the check that a path leads to a regular file, and the flat and
 * recursive folder scans that apply both. Each disk test builds its own temporary tree and
 * compares paths relative to it. Results are sorted before comparison, because a directory is read
 * in no set order, except in the test that is about order itself.
 */
#include "intake/admission.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace quorvik;
namespace fs = std::filesystem;

namespace {

// The two verdicts are independent, so a path can be both supported and ignored: "~$budget.xlsx"
// has a good extension and still counts as ignored.
struct NameCase {
  const char* path;
  bool supported;
  bool ignored;
};

// The base is removed by text alone, without resolving links, so a file found through a link keeps
// the link's name in the result, as in "elsewhere/linked.pdf".
std::vector<std::string> names_of(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).native());
  return out;
}

// Takes its own copy and sorts by byte value, so ".git" comes before "a.pdf" and a name starting
// with \xff comes last.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Admission, NameRules) {
  const NameCase cases[] = {
      {"/in/Scan.PDF", true, false},
      {"/in/photo.JPEG", true, false},
      {"/in/statement.Xlsx", true, false},
      {"/in/IMG.HEIC", true, false},
      {"/in/archive.tar.gz", false, false},  // only the text after the last dot counts
      {"/in/report.pdf.tmp", false, true},
      {"/in/notes.txt", false, false},
      {"/in/name.", false, false},           // empty extension
      {"/in/README", false, false},
      {"/in/.profile", false, true},         // its only dot leads: no extension
      {"/in/..pdf", true, true},             // a second dot makes "pdf" the extension
      {"/in/~$budget.xlsx", true, true},
      {"/in/.~lock.invoice.pdf#", false, true},
      {"/in/Thumbs.db", false, true},
      {"/in/DESKTOP.INI", false, true},
      {"/in/.DS_Store", false, true},
      {"/in/.gitkeep", false, true},
      {"/in/download.pdf.crdownload", false, true},
      {"/in/invoice.tmp.pdf", true, false},
      {"/in/partial.pdf", true, false},
      {"/in/.tmp", false, true},
      {"/in/x.partial", false, true},
      {"/in/partialx", false, false},
      {"/in/X.TMP", false, true},
      {"/in/RÉSUMÉ.PDF", true, false},
      {"/in/ÎNVOICE.pdf", true, false},
      {"/in/\xff\xfe.pdf", true, false},         // a name that is not UTF-8 is still a document
      {"/in/~\xff.pdf", true, true},            // ... judged by its readable parts
      {"/in/\xff.tmp", false, true},
      {"/in/scan.pd\xff", false, false},         // extension not valid UTF-8: unsupported
      {"/", false, true},
      {"", false, true},
      {"/in/..", false, true},
      {"relative.zip", true, false},
      {"/in/dir.pdf/", true, false},             // a trailing slash still names dir.pdf
  };
  for (const auto& c : cases) {
    // Two expectations share this loop, so the trace tells which path failed.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_supported_extension(c.path), c.supported);
    EXPECT_EQ(is_ignored_file(c.path), c.ignored);
  }
}

TEST(Admission, AcceptedFileNeedsARegularFileFollowingLinks) {
  test::TempDir dir;
  auto real = dir.write("real.pdf", "%PDF");
  fs::create_directory(dir / "folder.pdf");
  fs::create_symlink(real, dir / "link.pdf");
  // The target is never created, so following this link ends at nothing although the link itself
  // exists.
  fs::create_symlink(dir / "gone.pdf", dir / "broken.pdf");
  // A named pipe exists and has a supported name, yet it is no regular file. Without the assertion
  // a failed mkfifo would let the pipe check below pass for the wrong reason.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);

  EXPECT_TRUE(is_accepted_file(real));
  EXPECT_TRUE(is_accepted_file(dir / "link.pdf"));
  EXPECT_FALSE(is_accepted_file(dir / "folder.pdf"));
  EXPECT_FALSE(is_accepted_file(dir / "broken.pdf"));
  EXPECT_FALSE(is_accepted_file(dir / "missing.pdf"));
  EXPECT_FALSE(is_accepted_file(dir / "pipe.pdf"));
}

TEST(Admission, FlatAndRecursiveScans) {
  test::TempDir dir;
  dir.write("a.pdf", "a");
  dir.write("b.txt", "b");
  dir.write("c.zip", "c");
  dir.write("~$lock.xlsx", "x");
  dir.write("d/e.pdf", "e");
  dir.write("d/deeper/f.PNG", "f");
  dir.write(".git/g.pdf", "g");       // folders are entered whatever their names
  dir.write("invoices.pdf/h.csv", "h");
  dir.write("\xff\xfe.pdf", "bad name");

  // Left out here are b.txt for its extension, "~$lock.xlsx" because ignored beats supported, and
  // "invoices.pdf", whose name fits but which is a folder.
  EXPECT_EQ(sorted(names_of(list_folder_files(dir.path()), dir.path())),
            (std::vector<std::string>{"a.pdf", "c.zip", "\xff\xfe.pdf"}));
  // The recursive scan applies the same name rules at each depth, and a folder's own name neither
  // admits nor bars what lies in it.
  EXPECT_EQ(sorted(names_of(collect_files_recursive(dir.path()), dir.path())),
            (std::vector<std::string>{".git/g.pdf", "a.pdf", "c.zip", "d/deeper/f.PNG", "d/e.pdf",
                                      "invoices.pdf/h.csv", "\xff\xfe.pdf"}));

}

TEST(Admission, RecursiveScanPutsASubFoldersFilesAtItsPlace) {
  test::TempDir dir;
  dir.write("a.pdf", "a");
  dir.write("sub/c.pdf", "c");
  dir.write("b.pdf", "b");
  std::vector<std::string> expected;
  // The expected order is taken from the directory itself, so the test holds on any file system.
  // It relies on an unchanged directory being listed in the same order twice.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    auto name = e.path().filename().native();
    expected.push_back(name == "sub" ? "sub/c.pdf" : name);
  }
  EXPECT_EQ(names_of(collect_files_recursive(dir.path()), dir.path()), expected);
}

TEST(Admission, ScansOfMissingOrUnreadableFoldersAreEmpty) {
  test::TempDir dir;
  EXPECT_TRUE(list_folder_files(dir / "missing").empty());
  EXPECT_TRUE(collect_files_recursive(dir / "missing").empty());

  dir.write("locked/x.pdf", "x");
  dir.write("open/y.pdf", "y");
  fs::permissions(dir / "locked", fs::perms::none);
  // Root can read a folder whatever its permission bits say, so the test first finds out whether
  // the lock has an effect and checks nothing more when it has none.
  bool root_reads_anyway = !list_folder_files(dir / "locked").empty();
  if (!root_reads_anyway) {
    EXPECT_TRUE(list_folder_files(dir / "locked").empty());
    // The locked folder is passed over without ending the scan: its sibling's file is still found.
    EXPECT_EQ(names_of(collect_files_recursive(dir.path()), dir.path()),
              (std::vector<std::string>{"open/y.pdf"}));
  }
}

TEST(Admission, RecursiveScanFollowsLinksAndEndsOnACycle) {
  test::TempDir dir;
  test::TempDir outside;
  dir.write("top/a.pdf", "a");
  outside.write("linked.pdf", "l");
  fs::create_directory_symlink(dir.path(), dir / "top" / "loop");       // back to the root
  fs::create_directory_symlink(dir / "top", dir / "top" / "self");      // to its own folder
  fs::create_directory_symlink(outside.path(), dir / "elsewhere");     // out of the tree

  // Through the links, a.pdf could also be reached as top/self/a.pdf or top/loop/top/a.pdf. It has
  // to appear once, under its plain path, while the folder outside the tree is entered through its
  // link.
  auto names = sorted(names_of(collect_files_recursive(dir.path()), dir.path()));
  EXPECT_EQ(names, (std::vector<std::string>{"elsewhere/linked.pdf", "top/a.pdf"}));
}
