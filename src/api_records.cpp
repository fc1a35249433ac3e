/*
 * Turns the body text of service replies into typed records. read_body parses the text strictly
 * and hands the root value to one record reader, which lists its field names in order and then
 * fetches each value by its index in that list. A record may arrive as an object or as an array,
 * and some fields may be left out of one form but not the other. Records nest by passing one
 * reader to another, and a misfit at any depth unwinds to read_body, so a caller gets a whole
 * record or one fixed error text.
 */
#include "api_records.h"

#include "util/strict_json.h"

namespace quorvik {
namespace {

// Thrown inside this file only, at the first value that does not fit; every reader
// catches it and answers the one decode error.
struct Refused {};

// Turns a failed Result into a throw, so the readers can be written as plain assignments; the
// Result's own error text is dropped here.
template <class T>
T take(Result<T> r) {
  if (!r) throw Refused{};
  return std::move(r).value();
}

// What a missing field (absent key, or array ended before it) gives in each form.
enum class Missing { Refused, Empty };

// The field's value; nullptr when it is missing and that is allowed in this form.
const StrictJson* field(const RecordFields& f, std::size_t i, Missing in_object, Missing in_array) {
  // A null that is present comes back as a value, not as missing: required fields then fail in
  // their type reader, while optional_of turns it into empty.
  const StrictJson* v = f.at(i);
  if (v) return v;
  // With Missing::Empty for objects and Missing::Refused for arrays, a health reply of three
  // fields is read as an object without plan_tier, but the array of the same three values is
  // refused.
  if ((f.array_form() ? in_array : in_object) == Missing::Refused) throw Refused{};
  return nullptr;
}

// With Refused for both forms field either returns a value or throws, so the dereference never
// meets nullptr.
const StrictJson& required(const RecordFields& f, std::size_t i) {
  return *field(f, i, Missing::Refused, Missing::Refused);
}

std::string text(const StrictJson& v) { return take(strict_json::text(v)); }
double f64(const StrictJson& v) { return take(strict_json::f64(v)); }
bool boolean(const StrictJson& v) { return take(strict_json::boolean(v)); }

// An optional value: missing (where allowed) or null is empty.
template <class F>
auto optional_of(const StrictJson* v, F read) -> std::optional<decltype(read(*v))> {
  // Only absence and null become empty; a value of the wrong type still throws in read, so a
  // malformed optional field refuses the whole reply.
  if (!v || v->is_null()) return std::nullopt;
  return read(*v);
}

RecordFields fields_of(const StrictJson& v, std::initializer_list<std::string_view> names) {
  return take(RecordFields::read(v, names));
}

BoundingBox bounding_box(const StrictJson& v) {
  auto f = fields_of(v, {"page", "x", "y", "width", "height"});
  BoundingBox b;
  b.page = take(strict_json::u32(required(f, 0)));
  b.x = f64(required(f, 1));
  b.y = f64(required(f, 2));
  b.width = f64(required(f, 3));
  b.height = f64(required(f, 4));
  return b;
}

ExtractedField extracted_field(const StrictJson& v) {
  // The order of this list is the array form's layout and also what the indexes below refer to: a
  // name inserted in the middle shifts every later one.
  auto f = fields_of(v, {"field_name", "value", "confidence", "is_critical", "is_editable", "bounding_box"});
  ExtractedField e;
  e.field_name = text(required(f, 0));
  e.value = text(required(f, 1));
  e.confidence = f64(required(f, 2));
  e.is_critical = boolean(required(f, 3));
  e.is_editable = boolean(required(f, 4));
  // An array of five values is accepted here, and so is a null sixth one; a box that is present
  // must be complete.
  e.bounding_box = optional_of(field(f, 5, Missing::Empty, Missing::Empty), bounding_box);
  return e;
}

HealthResponse health(const StrictJson& v) {
  auto f = fields_of(v, {"status", "tenant_id", "tenant_name", "plan_tier", "version"});
  HealthResponse h;
  h.status = text(required(f, 0));
  h.tenant_id = text(required(f, 1));
  h.tenant_name = text(required(f, 2));
  h.plan_tier = optional_of(field(f, 3, Missing::Empty, Missing::Refused), text);
  h.version = optional_of(field(f, 4, Missing::Empty, Missing::Refused), text);
  return h;
}

EntityResponse entity(const StrictJson& v) {
  auto f = fields_of(v, {"id", "entity_name", "entity_code", "currency", "is_active"});
  EntityResponse e;
  e.id = text(required(f, 0));
  e.entity_name = text(required(f, 1));
  e.entity_code = optional_of(field(f, 2, Missing::Empty, Missing::Refused), text);
  e.currency = text(required(f, 3));
  e.is_active = boolean(required(f, 4));
  return e;
}

ClassificationResponse classification(const StrictJson& v) {
  auto f = fields_of(v, {"document_type", "confidence"});
  ClassificationResponse c;
  c.document_type = text(required(f, 0));
  c.confidence = f64(required(f, 1));
  return c;
}

ExtractionResponse extraction(const StrictJson& v) {
  // In the array form at least the first nine values, up to invoice_number, must be there, null
  // where optional; gst_number and the two flags may be cut off the end. The leniency for
  // apInvoiceId at index 2 has no effect there, since an array ending before it also lacks the
  // required fields.
  auto f = fields_of(v, {"status", "documentId", "apInvoiceId", "fields", "overall_confidence", "vendor_name",
                         "amount", "invoice_date", "invoice_number", "gst_number", "is_gst_mismatch",
                         "is_period_locked"});
  ExtractionResponse e;
  e.status = text(required(f, 0));
  e.document_id = text(required(f, 1));
  e.ap_invoice_id = optional_of(field(f, 2, Missing::Empty, Missing::Empty), text);
  const StrictJson& list = required(f, 3);
  if (list.type != StrictJson::Type::Array) throw Refused{};
  // An empty list is accepted, but one bad item refuses the whole extraction rather than being
  // skipped.
  for (auto& item : list.array) e.fields.push_back(extracted_field(item));
  e.overall_confidence = f64(required(f, 4));
  e.vendor_name = optional_of(field(f, 5, Missing::Empty, Missing::Refused), text);
  e.amount = optional_of(field(f, 6, Missing::Empty, Missing::Refused), f64);
  e.invoice_date = optional_of(field(f, 7, Missing::Empty, Missing::Refused), text);
  e.invoice_number = optional_of(field(f, 8, Missing::Empty, Missing::Refused), text);
  e.gst_number = optional_of(field(f, 9, Missing::Empty, Missing::Empty), text);
  // Absent flags are false; a null one is refused like any other non-boolean.
  if (auto* g = field(f, 10, Missing::Empty, Missing::Empty)) e.is_gst_mismatch = boolean(*g);
  if (auto* p = field(f, 11, Missing::Empty, Missing::Empty)) e.is_period_locked = boolean(*p);
  return e;
}

PostEntryResponse post_entry(const StrictJson& v) {
  auto f = fields_of(v, {"entryId", "entryUrl"});
  PostEntryResponse p;
  p.entry_id = text(required(f, 0));
  p.entry_url = optional_of(field(f, 1, Missing::Empty, Missing::Empty), text);
  return p;
}

std::vector<EntityResponse> entity_list(const StrictJson& v) {
  if (v.type != StrictJson::Type::Array) throw Refused{};
  std::vector<EntityResponse> out;
  out.reserve(v.array.size());
  for (auto& item : v.array) out.push_back(entity(item));
  return out;
}

// The result type follows from the reader passed in. Text that does not parse and JSON of the
// wrong shape give the same error, so callers can't tell them apart; exceptions other than Refused
// pass through.
template <class F>
auto read_body(std::string_view body, F read) -> Result<decltype(read(std::declval<const StrictJson&>()))> {
  auto parsed = parse_strict_json(body);
  if (!parsed) return Error(std::string(DECODE_ERROR_TEXT));
  try {
    return read(*parsed);
  } catch (const Refused&) {
    return Error(std::string(DECODE_ERROR_TEXT));
  }
}

}  // namespace

Result<HealthResponse> read_health_response(std::string_view body) { return read_body(body, health); }
Result<std::vector<EntityResponse>> read_entity_list(std::string_view body) { return read_body(body, entity_list); }
Result<ClassificationResponse> read_classification_response(std::string_view body) {
  return read_body(body, classification);
}
Result<ExtractionResponse> read_extraction_response(std::string_view body) { return read_body(body, extraction); }
Result<PostEntryResponse> read_post_entry_response(std::string_view body) { return read_body(body, post_entry); }

}  // namespace quorvik
