/*
 * Converts the command records to JSON for the page, and stored queue rows from JSON back into
 * records. OrderedJson keeps insertion order, so the sequence of assignments in each writer is the
 * key order the page receives. Nested lists and pages go through to_json_list, which picks the
 * writer for the element type. Map-built answers are copied over by to_ordered, while
 * queue_item_from_row works the other way and decides which rows are usable at all.
 */
#include "commands/records.h"

namespace quorvik {
namespace {

// An absent value is written as null rather than left out, so the key is there for the page either
// way.
OrderedJson opt(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson opt(const std::optional<double>& v) { return v ? json_number<OrderedJson>(*v) : OrderedJson(nullptr); }

// The fields every page of rows starts with.
template <class Page>
OrderedJson page_json(const Page& r) {
  // Works for a type that has items, total, page and per_page, as long as its items have a to_json
  // of their own.
  OrderedJson j = OrderedJson::object();
  j["items"] = to_json_list(r.items);
  j["total"] = r.total;
  j["page"] = r.page;
  j["per_page"] = r.per_page;
  return j;
}

}  // namespace

OrderedJson to_json(const EntitySummary& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["entity_name"] = r.entity_name;
  j["entity_code"] = opt(r.entity_code);
  j["currency"] = r.currency;
  return j;
}

OrderedJson to_json(const ConnectionTestResult& r) {
  OrderedJson j = OrderedJson::object();
  j["success"] = r.success;
  j["tenant_id"] = opt(r.tenant_id);
  j["tenant_name"] = opt(r.tenant_name);
  j["plan_tier"] = opt(r.plan_tier);
  // With no entities this is an empty array, not null.
  j["entities"] = to_json_list(r.entities);
  j["error"] = opt(r.error);
  return j;
}

OrderedJson to_json(const ConnectionStatus& r) {
  OrderedJson j = OrderedJson::object();
  j["connected"] = r.connected;
  j["active_profile_id"] = opt(r.active_profile_id);
  j["last_health_check"] = opt(r.last_health_check);
  j["queued_count"] = r.queued_count;
  return j;
}

// ProfileSummary is the stored row type itself, so a field added to the row reaches the page only
// once it is written here too.
OrderedJson to_json(const ProfileSummary& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["display_name"] = r.display_name;
  j["quorvik_url"] = r.quorvik_url;
  j["plan_tier"] = opt(r.plan_tier);
  j["tenant_id"] = opt(r.tenant_id);
  j["tenant_name"] = opt(r.tenant_name);
  j["is_active"] = r.is_active;
  j["is_default"] = r.is_default;
  j["last_connected_at"] = opt(r.last_connected_at);
  j["pending_count"] = r.pending_count;
  return j;
}

// The fields come from the inherited FolderRow except is_watching, which whoever builds the
// summary has to set; it defaults to false.
OrderedJson to_json(const FolderSummary& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["profile_id"] = r.profile_id;
  j["entity_id"] = r.entity_id;
  j["folder_path"] = r.folder_path;
  j["display_name"] = r.display_name;
  j["document_type"] = r.document_type;
  j["watch_mode"] = r.watch_mode;
  j["auto_post_enabled"] = r.auto_post_enabled;
  j["auto_post_threshold"] = json_number<OrderedJson>(r.auto_post_threshold);
  j["is_active"] = r.is_active;
  j["cloud_provider"] = opt(r.cloud_provider);
  j["last_sync_at"] = opt(r.last_sync_at);
  j["files_processed"] = r.files_processed;
  j["is_watching"] = r.is_watching;
  return j;
}

OrderedJson to_json(const CloudFolderCandidate& r) {
  OrderedJson j = OrderedJson::object();
  j["provider"] = r.provider;
  j["path"] = r.path;
  j["display_name"] = r.display_name;
  return j;
}

OrderedJson to_json(const QueueItem& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["file_name"] = r.file_name;
  j["file_extension"] = r.file_extension;
  // Plain text, unlike in HistoryItem: a queue row whose classification is null arrives here as an
  // empty string.
  j["classified_as"] = r.classified_as;
  j["classification_confidence"] = json_number<OrderedJson>(r.classification_confidence);
  j["vendor_name"] = opt(r.vendor_name);
  // Null means no amount is known, which stays distinct from an amount of 0.
  j["amount"] = opt(r.amount);
  j["currency"] = r.currency;
  j["invoice_date"] = opt(r.invoice_date);
  j["overall_confidence"] = json_number<OrderedJson>(r.overall_confidence);
  j["status"] = r.status;
  j["entity_id"] = r.entity_id;
  j["detected_at"] = r.detected_at;
  j["is_new_vendor"] = r.is_new_vendor;
  j["is_amount_anomaly"] = r.is_amount_anomaly;
  j["is_gst_mismatch"] = r.is_gst_mismatch;
  j["is_duplicate_warning"] = r.is_duplicate_warning;
  j["is_period_locked"] = r.is_period_locked;
  return j;
}

OrderedJson to_json(const QueuePage& r) {
  // The shared fields go in first, so the extra count ends up as the last key.
  OrderedJson j = page_json(r);
  j["high_confidence_count"] = r.high_confidence_count;
  return j;
}

OrderedJson to_json(const HistoryItem& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["file_name"] = r.file_name;
  j["file_hash"] = r.file_hash;
  // Null when the entry has no classification, where the queue item would give an empty string.
  j["classified_as"] = opt(r.classified_as);
  j["vendor_name"] = opt(r.vendor_name);
  j["amount"] = opt(r.amount);
  j["currency"] = r.currency;
  j["status"] = r.status;
  j["detected_at"] = r.detected_at;
  j["processed_at"] = opt(r.processed_at);
  j["posted_at"] = opt(r.posted_at);
  j["error_message"] = opt(r.error_message);
  j["entity_id"] = r.entity_id;
  return j;
}

OrderedJson to_json(const HistoryPage& r) { return page_json(r); }

OrderedJson to_json(const SyncStatus& r) {
  OrderedJson j = OrderedJson::object();
  j["is_syncing"] = r.is_syncing;
  j["current_folder_id"] = opt(r.current_folder_id);
  j["last_sync_all"] = opt(r.last_sync_all);
  return j;
}

OrderedJson to_json(const SyncResult& r) {
  OrderedJson j = OrderedJson::object();
  j["processed"] = r.processed;
  j["posted"] = r.posted;
  j["queued"] = r.queued;
  j["errors"] = r.errors;
  j["skipped_duplicates"] = r.skipped_duplicates;
  return j;
}

// Rebuilds the value node by node, calling itself for nested objects and arrays. Numbers keep
// their kind, except that floats go through json_number like the doubles of the records.
OrderedJson to_ordered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      for (const auto& [k, item] : v.items()) o[k] = to_ordered(item);  // already in byte order
      return o;
    }
    case Json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& item : v) a.push_back(to_ordered(item));
      return a;
    }
    case Json::value_t::string: return OrderedJson(v.get_ref<const std::string&>());
    case Json::value_t::boolean: return OrderedJson(v.get<bool>());
    case Json::value_t::number_integer: return OrderedJson(v.get<int64_t>());
    // Kept apart from the signed case because a value above the int64_t range would change:
    // 18446744073709551615 read as int64_t would become -1.
    case Json::value_t::number_unsigned: return OrderedJson(v.get<uint64_t>());
    case Json::value_t::number_float: return json_number<OrderedJson>(v.get<double>());
    // Null ends up here, and so would a binary or discarded value.
    default: return OrderedJson(nullptr);
  }
}

// Fields come in three grades. Required texts must be strings; the classification, confidences,
// currency and flags need their key but accept a wrong type with a fallback; vendor, amount and
// invoice date may be missing altogether. One failure in the first two grades discards the whole
// row, so a half-filled item never gets out.
std::optional<QueueItem> queue_item_from_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  // Shared by the lambdas below: present() points it at the value last looked up, inside row, or
  // at null.
  const Json* v = nullptr;
  // Only the key counts here, so a key holding null is present.
  auto present = [&](const char* key) {
    auto it = row.find(key);
    v = it == row.end() ? nullptr : &*it;
    return v != nullptr;
  };
  auto required_text = [&](const char* key, std::string& out) {
    if (!present(key) || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  // Reads whatever present() found last and does not check for null, so it may only follow a
  // successful present() for the same key.
  auto number_or_zero = [&]() { return v->is_number() ? v->get<double>() : 0.0; };
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    if (present(key) && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  // A value that is not a boolean reads as false, even the number 1; only a missing key fails.
  auto flag = [&](const char* key, bool& out) {
    if (!present(key)) return false;
    out = v->is_boolean() && v->get<bool>();
    return true;
  };

  QueueItem q;
  if (!required_text("id", q.id) || !required_text("file_name", q.file_name) ||
      !required_text("file_extension", q.file_extension))
    return std::nullopt;
  if (!present("classified_as")) return std::nullopt;
  q.classified_as = v->is_string() ? v->get<std::string>() : std::string();
  if (!present("classification_confidence")) return std::nullopt;
  q.classification_confidence = number_or_zero();
  q.vendor_name = optional_text("vendor_name");
  if (present("amount") && v->is_number()) q.amount = v->get<double>();
  if (!present("currency")) return std::nullopt;
  // A null or non-text currency becomes INR, but a row without the key was already refused above.
  q.currency = v->is_string() ? v->get<std::string>() : std::string("INR");
  q.invoice_date = optional_text("invoice_date");
  if (!present("overall_confidence")) return std::nullopt;
  q.overall_confidence = number_or_zero();
  if (!required_text("status", q.status) || !required_text("entity_id", q.entity_id) ||
      !required_text("detected_at", q.detected_at))
    return std::nullopt;
  if (!flag("is_new_vendor", q.is_new_vendor) || !flag("is_amount_anomaly", q.is_amount_anomaly) ||
      !flag("is_gst_mismatch", q.is_gst_mismatch) || !flag("is_duplicate_warning", q.is_duplicate_warning) ||
      !flag("is_period_locked", q.is_period_locked))
    return std::nullopt;
  return q;
}

}  // namespace quorvik
