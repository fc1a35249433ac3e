/*
 * Answers the page's review-queue calls: listing, reading, rejecting and approving. Both reads go
 * through the history repository, and their JSON is reshaped for the page by the helpers in
 * records. Rejecting instead updates sync_history itself under the database lock, then cleans up
 * the entry's archived document. The approval calls touch no state and only hand back the refusal
 * text.
 */
#include "commands/queue.h"

#include "intake/archived_documents.h"
#include "commands/records.h"
#include "util/time.h"

#include <fmt/format.h>

namespace quorvik {

Task<Result<OrderedJson>> get_queue(AppStatePtr state, std::optional<std::string> profile_id,
                                    std::optional<std::string> status, std::optional<uint32_t> page,
                                    std::optional<uint32_t> per_page) {
  QueueQuery q;
  // Without a status the query keeps the default that QueueQuery sets for itself.
  if (status) q.status = *status;
  q.profile_id = std::move(profile_id);
  q.page = page.value_or(1);
  q.per_page = per_page.value_or(QueueQuery::DEFAULT_PAGE_SIZE);
  auto rows = co_await state->history_repo.list_queue_page(q);
  if (!rows) co_return std::move(rows).error();
  QueuePage out;
  out.total = rows->total;
  out.page = q.page;
  out.per_page = q.per_page;
  // A row that cannot be read as a queue item is dropped without failing the page, while total
  // still counts it.
  for (const auto& row : rows->items)
    if (auto item = queue_item_from_row(row)) out.items.push_back(std::move(*item));
  co_return to_json(out);
}

Task<Result<OrderedJson>> get_queue_entry(AppStatePtr state, std::string entry_id) {
  auto entry = co_await state->history_repo.get_entry(std::move(entry_id));
  if (!entry) co_return std::move(entry).error();
  co_return to_ordered(*entry);
}

Task<Result<OrderedJson>> reject_entry(AppStatePtr state, std::string entry_id, std::string reason,
                                       std::optional<std::string> note) {
  const std::string now = now_rfc3339();  // the time of the call, not of the write
  auto db = state->db;
  {
    // The scope releases the statement and the lock before the repository is asked for the entry's
    // file.
    auto lock = co_await db->lock();
    auto st = lock->prepare(
        "UPDATE sync_history SET status = 'rejected', rejection_reason = ?1, rejection_note = ?2, decision_at = ?3 "
        "WHERE id = ?4");
    if (!st) co_return std::move(st).error();
    st->bind(1, reason).bind(2, note).bind(3, now).bind(4, entry_id);
    // A failed update leaves here, so the archived document of an undecided entry is kept.
    if (auto r = st->execute(); !r) co_return std::move(r).error();
  }
  // Decided: a document kept from an archive for its review is no longer needed.
  if (auto file = co_await state->history_repo.get_entry_file(entry_id))
    remove_archived_documents(state->app_data_dir, {file->file_path});
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> approve_entry(std::string, std::optional<Json>) {
  co_return Error(fmt::format("Failed to approve and post entry: {}", APPROVAL_REFUSAL_TEXT));
}

Task<Result<OrderedJson>> bulk_approve(std::vector<std::string> entry_ids) {
  Json failed = Json::array();
  // A repeated id gets its own record, so failed is as long as total.
  for (const auto& id : entry_ids) failed.push_back(Json{{"entry_id", id}, {"error", APPROVAL_REFUSAL_TEXT}});
  Json out = Json::object();
  out["failed"] = std::move(failed);
  out["succeeded"] = 0u;
  out["total"] = static_cast<uint64_t>(entry_ids.size());
  co_return to_ordered(out);
}

}  // namespace quorvik
