// Documents taken out of an archive and waiting for review, as the page meets them through
// the dispatcher: previewed after the extraction folder is gone, also once their folder
// was removed with its history kept, and their kept copies gone once the entry is
// decided, or its history cleared (its folder removed with its history).

#include "command_fixture.h"

#include "intake/archived_documents.h"
#include "intake/zip_extract.h"

#include <filesystem>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;

// An extraction the service answers with a draft for review: no invoice to auto-post.
const char* DRAFT_FOR_REVIEW =
    R"({"status":"draft_created","documentId":"d1","fields":[],"overall_confidence":0.6,"vendor_name":"Acme Supplies","amount":1180.0})";

class ArchivedDocuments : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    seed();
    svc.set_reply("POST", "/api/v1/documents/classify", {200, R"({"document_type":"ap_invoice","confidence":0.9})"});
    svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {200, DRAFT_FOR_REVIEW});
  }

  // Syncs the folder holding one archive of `entries`; gives the queue's entry ids by name.
  std::map<std::string, std::string> sync_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    write_zip(files / "batch.zip", entries);
    auto synced = call("sync_folder", Json{{"folderId", folder_id}});
    EXPECT_TRUE(synced.ok) << synced.error;
    EXPECT_TRUE(fs::is_empty(extraction_root(dir.path()))) << "the extraction folder is gone";
    std::map<std::string, std::string> ids;
    const auto queue = call("get_queue").value();
    for (const auto& item : queue["items"]) ids[item["file_name"]] = item["id"];
    EXPECT_EQ(ids.size(), entries.size());
    return ids;
  }
  Answer preview(const std::string& id) { return call("get_file_preview", Json{{"entryId", id}}); }
  std::string stored_path(const std::string& id) {
    return query_text(db, "SELECT file_path FROM sync_history WHERE id = '" + id + "'").value_or("");
  }
  size_t kept_copies() {
    const auto kept = archived_documents_dir(dir.path());
    if (!fs::exists(kept)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(kept), fs::directory_iterator()));
  }
};

TEST_F(ArchivedDocuments, ArePreviewedWhileTheyWaitAndGoOnceDecided) {
  auto ids = sync_archive({{"ledger.csv", "vendor,amount\nAcme,1180\n"}, {"docs/bill.pdf", "%PDF-1.4 bill"}});
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending'"), 2);

  auto csv = preview(ids["ledger.csv"]);
  ASSERT_TRUE(csv.ok) << csv.error;
  EXPECT_EQ(csv.value()["rows"].dump(), R"([["vendor","amount"],["Acme","1180"]])");
  auto pdf = preview(ids["bill.pdf"]);
  ASSERT_TRUE(pdf.ok) << pdf.error;
  const fs::path bill = pdf.value()["file_path"].get<std::string>();
  EXPECT_EQ(bill.parent_path().parent_path(), archived_documents_dir(dir.path()));
  EXPECT_EQ(read_file(bill), "%PDF-1.4 bill");
  EXPECT_EQ(kept_copies(), 2u);

  // Rejected: its copy goes, and the preview says the file is gone.
  const std::string ledger = stored_path(ids["ledger.csv"]);
  ASSERT_TRUE(call("reject_entry", Json{{"entryId", ids["ledger.csv"]}, {"reason", "duplicate"}}).ok);
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_EQ(preview(ids["ledger.csv"]).error,
            "File no longer exists at: " + ledger + ". It may have been moved or deleted.");
  EXPECT_EQ(kept_copies(), 1u);
  EXPECT_TRUE(preview(ids["bill.pdf"]).ok) << "the other entry still waits";

  // Its history cleared: the waiting entry's copy goes with its row.
  ASSERT_TRUE(call("clear_history", Json{{"scope", "folder"}, {"scopeId", folder_id}}).ok);
  EXPECT_EQ(kept_copies(), 0u);

  // Taken again (the history no longer knows them), then the folder removed with its
  // history kept: the entries still wait in the review queue, and so do their copies,
  // each until its entry is decided or cleared.
  ids = sync_archive({{"ledger.csv", "vendor,amount\nAcme,1180\n"}, {"docs/bill.pdf", "%PDF-1.4 bill"}});
  EXPECT_EQ(kept_copies(), 2u);
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", folder_id}, {"clearHistory", false}}).ok);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sync_history WHERE status = 'pending'"), 2);
  EXPECT_EQ(kept_copies(), 2u);
  EXPECT_TRUE(preview(ids["bill.pdf"]).ok) << preview(ids["bill.pdf"]).error;
  ASSERT_TRUE(call("reject_entry", Json{{"entryId", ids["ledger.csv"]}, {"reason", "duplicate"}}).ok);
  EXPECT_EQ(kept_copies(), 1u);
  ASSERT_TRUE(call("clear_history", Json{{"scope", "folder"}, {"scopeId", folder_id}}).ok);
  EXPECT_EQ(kept_copies(), 0u);
}

// Removed with its history: the folder's waiting entries go, and their copies with them.
TEST_F(ArchivedDocuments, GoWithTheFolderAndItsHistory) {
  sync_archive({{"bill.pdf", "%PDF-1.4 bill"}});
  EXPECT_EQ(kept_copies(), 1u);
  ASSERT_TRUE(call("remove_folder", Json{{"folderId", folder_id}, {"clearHistory", true}}).ok);
  EXPECT_EQ(kept_copies(), 0u);
}

// A document whose entry ends without waiting for review keeps no copy.
TEST_F(ArchivedDocuments, KeepNothingForEntriesThatDoNotWait) {
  svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {422, R"({"detail":"not an invoice"})"});
  write_zip(files / "batch.zip", {{"bill.pdf", "%PDF-1.4 bill"}});
  ASSERT_TRUE(call("sync_folder", Json{{"folderId", folder_id}}).ok);
  EXPECT_EQ(query_text(db, "SELECT group_concat(status) FROM sync_history"), "error");
  EXPECT_EQ(kept_copies(), 0u);
  EXPECT_TRUE(fs::is_empty(extraction_root(dir.path())));
}

}  // namespace
}  // namespace quorvik::test
