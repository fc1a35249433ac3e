#pragma once
// The records the commands answer with. Each is written as a JSON object with its keys in
// field order; absent values are null and non-finite numbers are null. Answers that are
// built as maps (previews, bulk approval, history clearing, the entry object) are plain
// Json objects instead, whose keys come out in byte order.

#include "db/folder_repository.h"
#include "db/history_repository.h"
#include "db/profile_repository.h"
#include "pipeline/sync_engine.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvik {

struct EntitySummary {
  std::string id;  // the local entities row id
  std::string entity_name;
  std::optional<std::string> entity_code;
  std::string currency;
};

struct ConnectionTestResult {
  bool success = true;
  std::optional<std::string> tenant_id;
  std::optional<std::string> tenant_name;
  std::optional<std::string> plan_tier;
  std::vector<EntitySummary> entities;
  std::optional<std::string> error;
};

struct ConnectionStatus {
  bool connected = false;
  std::optional<std::string> active_profile_id;
  std::optional<std::string> last_health_check;
  uint32_t queued_count = 0;
};

// A profile as listed: the stored row as it is.
using ProfileSummary = ProfileRow;

// A folder as listed: the stored row and whether a watcher runs for it now.
struct FolderSummary : FolderRow {
  bool is_watching = false;
};

struct CloudFolderCandidate {
  std::string provider;
  std::string path;
  std::string display_name;
};

struct QueueItem {
  std::string id;
  std::string file_name;
  std::string file_extension;
  std::string classified_as;
  double classification_confidence = 0;
  std::optional<std::string> vendor_name;
  std::optional<double> amount;
  std::string currency;
  std::optional<std::string> invoice_date;
  double overall_confidence = 0;
  std::string status;
  std::string entity_id;
  std::string detected_at;
  bool is_new_vendor = false;
  bool is_amount_anomaly = false;
  bool is_gst_mismatch = false;
  bool is_duplicate_warning = false;
  bool is_period_locked = false;
};

struct QueuePage {
  std::vector<QueueItem> items;
  uint32_t total = 0;
  uint32_t page = 1;
  uint32_t per_page = 50;
  uint32_t high_confidence_count = 0;
};

struct HistoryPage {
  std::vector<HistoryItem> items;
  uint32_t total = 0;
  uint32_t page = 1;
  uint32_t per_page = 50;
};

struct SyncStatus {
  bool is_syncing = false;
  std::optional<std::string> current_folder_id;
  std::optional<std::string> last_sync_all;
};

OrderedJson to_json(const EntitySummary& r);
OrderedJson to_json(const ConnectionTestResult& r);
OrderedJson to_json(const ConnectionStatus& r);
OrderedJson to_json(const ProfileSummary& r);
OrderedJson to_json(const FolderSummary& r);
OrderedJson to_json(const CloudFolderCandidate& r);
OrderedJson to_json(const QueueItem& r);
OrderedJson to_json(const QueuePage& r);
OrderedJson to_json(const HistoryItem& r);
OrderedJson to_json(const HistoryPage& r);
OrderedJson to_json(const SyncStatus& r);
OrderedJson to_json(const SyncResult& r);

// A list of records as a bare JSON array.
template <class T>
OrderedJson to_json_list(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// A map-built answer carried in the answer type; its byte-ordered keys keep that order.
OrderedJson to_ordered(const Json& value);

// Nothing when a required text is missing or not text; the lenient fields fall back.
std::optional<QueueItem> queue_item_from_row(const Json& row);

}  // namespace quorvik
