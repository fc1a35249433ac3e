#pragma once
// The records in which the service's JSON replies are read, and their strict readers.
//
// A reply is read whole: exactly one JSON value (a record, or for the entity list an array
// of records), whitespace around it allowed, no byte order mark. A record may come as an
// object (named keys in any order; unknown keys skipped; a named key given twice refuses
// the body) or as an array of its fields by position. Types are strict: no conversion
// between strings, numbers and booleans. Any fault refuses the whole body with the one
// text "error decoding response body"; where the fault was is deliberately not reported.

#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

inline constexpr std::string_view DECODE_ERROR_TEXT = "error decoding response body";

struct HealthResponse {
  std::string status;
  std::string tenant_id;
  std::string tenant_name;
  std::optional<std::string> plan_tier;
  std::optional<std::string> version;
  bool operator==(const HealthResponse&) const = default;
};

struct EntityResponse {
  std::string id;
  std::string entity_name;
  std::optional<std::string> entity_code;
  std::string currency;
  bool is_active = false;
  bool operator==(const EntityResponse&) const = default;
};

struct ClassificationResponse {
  std::string document_type;
  double confidence = 0;
  bool operator==(const ClassificationResponse&) const = default;
};

struct BoundingBox {
  std::uint32_t page = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const BoundingBox&) const = default;
};

struct ExtractedField {
  std::string field_name;
  std::string value;
  double confidence = 0;
  bool is_critical = false;
  bool is_editable = false;
  std::optional<BoundingBox> bounding_box;
  bool operator==(const ExtractedField&) const = default;
};

// Keys on the wire: "status", "documentId", "apInvoiceId", "fields", "overall_confidence",
// "vendor_name", "amount", "invoice_date", "invoice_number", "gst_number",
// "is_gst_mismatch", "is_period_locked".
struct ExtractionResponse {
  std::string status;
  std::string document_id;
  std::optional<std::string> ap_invoice_id;
  std::vector<ExtractedField> fields;
  double overall_confidence = 0;
  std::optional<std::string> vendor_name;
  std::optional<double> amount;
  std::optional<std::string> invoice_date;
  std::optional<std::string> invoice_number;
  std::optional<std::string> gst_number;
  bool is_gst_mismatch = false;
  bool is_period_locked = false;
  bool operator==(const ExtractionResponse&) const = default;
};

// Keys on the wire: "entryId", "entryUrl". The reply of auto-post and of bank import.
struct PostEntryResponse {
  std::string entry_id;
  std::optional<std::string> entry_url;
  bool operator==(const PostEntryResponse&) const = default;
};

// Each gives the record or an Error whose message is DECODE_ERROR_TEXT.
Result<HealthResponse> read_health_response(std::string_view body);
Result<std::vector<EntityResponse>> read_entity_list(std::string_view body);
Result<ClassificationResponse> read_classification_response(std::string_view body);
Result<ExtractionResponse> read_extraction_response(std::string_view body);
Result<PostEntryResponse> read_post_entry_response(std::string_view body);

}  // namespace quorvik
