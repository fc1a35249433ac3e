/*
 * Serves the processing history as pages or as CSV text, and deletes it by scope. The first two
 * hand their filters to history_repo and wrap what comes back. Clearing works on the database
 * directly, because it must list the documents kept for waiting rows and delete those rows under
 * one lock. The documents themselves are removed afterwards, once the lock is released.
 */
#include "commands/history.h"

#include "intake/archived_documents.h"
#include "commands/records.h"

#include <fmt/format.h>

namespace quorvik {

Task<Result<OrderedJson>> get_history(AppStatePtr state, std::optional<std::string> profile_id,
                                      std::optional<std::string> status, std::optional<uint32_t> page,
                                      std::optional<uint32_t> per_page) {
  HistoryQuery q;
  q.status = std::move(status);
  q.profile_id = std::move(profile_id);
  q.page = page.value_or(1);
  q.per_page = per_page.value_or(HistoryQuery::DEFAULT_PAGE_SIZE);
  auto rows = co_await state->history_repo.list_history_page(q);
  if (!rows) co_return std::move(rows).error();
  HistoryPage out;
  out.items = std::move(rows->items);
  out.total = rows->total;
  // Taken from the query and not from the arguments, so a caller that left them out learns which
  // page and size were used.
  out.page = q.page;
  out.per_page = q.per_page;
  co_return to_json(out);
}

Task<Result<OrderedJson>> export_history_csv(AppStatePtr state, asio::thread_pool& pool,
                                             std::optional<std::string> profile_id, std::optional<std::string> status,
                                             std::optional<std::string> from_date,
                                             std::optional<std::string> to_date) {
  auto csv = co_await state->history_repo.build_history_csv(pool, std::move(profile_id), std::move(status),
                                                            std::move(from_date), std::move(to_date));
  if (!csv) co_return std::move(csv).error();
  co_return OrderedJson(std::move(*csv));  // moved, not copied: the text can be hundreds of MB
}

Task<Result<OrderedJson>> clear_history(AppStatePtr state, std::string scope, std::optional<std::string> scope_id) {
  auto db = state->db;
  int64_t deleted = 0;
  std::vector<std::string> kept_documents;  // of the rows that waited for review
  {
    auto lock = co_await db->lock();
    std::string sql;
    std::optional<std::string> folder_id, profile_id;
    if (scope == "all") {
      // This scope ignores scope_id; the statement has no parameter, so the bind below is skipped.
      sql = "DELETE FROM sync_history";
    } else if (scope == "folder") {
      // Without an id the statement stays empty, so nothing is deleted and the count is 0; a
      // missing id never widens into deleting everything. The profile scope works the same way.
      if (scope_id) sql = "DELETE FROM sync_history WHERE folder_config_id = ?1";
      folder_id = scope_id;
    } else if (scope == "profile") {
      if (scope_id) sql = "DELETE FROM sync_history WHERE profile_id = ?1";
      profile_id = scope_id;
    } else {
      co_return Error(fmt::format("Invalid scope: {}", scope));
    }
    if (!sql.empty()) {
      // Under the same lock, so no row comes or goes between the two.
      auto waiting = list_review_file_paths_on(*lock, folder_id, profile_id);
      if (waiting) kept_documents = std::move(*waiting);
      auto st = lock->prepare(sql);
      if (!st) co_return Error(fmt::format("Database error: {}", st.error()));
      // A statement with a parameter is chosen only when scope_id holds a value, which is what
      // allows the dereference. A new scope with ?1 must keep to that.
      if (st->parameter_count() > 0) st->bind(1, *scope_id);
      auto r = st->execute();
      if (!r) co_return Error(fmt::format("Database error: {}", r.error()));
      deleted = *r;
    }
  }
  // A failed delete has returned before this, so documents are not removed while their rows
  // remain.
  remove_archived_documents(state->app_data_dir, kept_documents);
  Json out = Json::object();
  // A negative count would turn into a huge number when cast to unsigned, so it is reported as 0.
  out["deleted_count"] = static_cast<uint64_t>(deleted < 0 ? 0 : deleted);
  co_return to_ordered(out);
}

}  // namespace quorvik
