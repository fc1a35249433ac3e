/*
 * Turns untyped JSON arguments into typed request records through one table-driven reader. Each
 * typed reader owns a static field table, gets back one slot per table row and copies the slots
 * out by index. The table order therefore ties both halves together and is also the order of array
 * input. A failed read gives plain text, to which the argument functions add the key.
 */
#include "commands/record_reader.h"

#include <fmt/format.h>

namespace quorvik {
namespace {

std::string_view expectation(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "a string";
    case FieldKind::Number: return "f64";
    case FieldKind::Boolean: return "a boolean";
  }
  return "a value";
}

// Integers and floats both fit Number, so 1 and 1.0 are accepted alike and become a double when
// the slot is copied out.
bool fits(const Json& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return v.is_string();
    case FieldKind::Number: return v.is_number();
    case FieldKind::Boolean: return v.is_boolean();
  }
  return false;
}

// One field's value: a required field takes no null; an optional null is absent.
Result<std::optional<Json>> read_field(const Json& v, const RecordField& field) {
  if (!field.required && v.is_null()) return std::optional<Json>{};
  if (!fits(v, field.kind)) return Error(json_type_mismatch(v, expectation(field.kind)));
  return std::optional<Json>(v);
}

// The get would throw on another type; read_field lets only strings through for Text fields, so
// callers must pass slots of that kind.
std::optional<std::string> opt_text(const std::optional<Json>& v) {
  if (!v) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Result<std::vector<std::optional<Json>>> read_record(const Json& value, std::string_view name,
                                                     const std::vector<RecordField>& fields) {
  // Every slot starts empty, which is how an optional field that never turns up stays nullopt.
  std::vector<std::optional<Json>> out(fields.size());
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, v] : value.items()) {  // byte order of the keys
      // A key that matches no field falls through the loop and is ignored.
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        auto f = read_field(v, fields[i]);
        if (!f) return std::move(f).error();
        out[i] = std::move(*f);
        seen[i] = true;
        break;
      }
    }
    // Missing fields are checked only after all present ones were read, so a mistyped value wins:
    // {"folder_path": 5} reports the type of folder_path, not the missing `profile_id`.
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return Error(fmt::format("missing field `{}`", fields[i].key));
    return out;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // By position even optional fields need an element, null if unused. Five valid elements for
      // the six fields of TallyImportRequest give "invalid length 5, expected struct
      // TallyImportRequest with 6 elements".
      if (i >= value.size())
        return Error(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, fields.size()));
      auto f = read_field(value[i], fields[i]);
      if (!f) return std::move(f).error();
      out[i] = std::move(*f);
    }
    // Excess elements are refused last, after a type error in the leading ones had its chance.
    if (value.size() > fields.size())
      return Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return out;
  }
  return Error(json_type_mismatch(value, fmt::format("struct {}", name)));
}

Result<CreateFolderInput> read_create_folder_input(const Json& value) {
  // The f[n] indexes below follow this order; inserting a row in the middle shifts them and
  // changes what array input means.
  static const std::vector<RecordField> fields = {
      {"profile_id", FieldKind::Text, true},         {"entity_id", FieldKind::Text, true},
      {"folder_path", FieldKind::Text, true},        {"display_name", FieldKind::Text, true},
      {"document_type", FieldKind::Text, false},     {"watch_mode", FieldKind::Text, false},
      {"auto_post_threshold", FieldKind::Number, false}, {"archive_behaviour", FieldKind::Text, false},
      {"watch_subdirs", FieldKind::Boolean, false},
  };
  auto r = read_record(value, "CreateFolderInput", fields);
  if (!r) return std::move(r).error();
  auto& f = *r;
  CreateFolderInput in;
  // Required slots are dereferenced unchecked because read_record succeeds only when they are
  // filled.
  in.profile_id = f[0]->get<std::string>();
  in.entity_id = f[1]->get<std::string>();
  in.folder_path = f[2]->get<std::string>();
  in.display_name = f[3]->get<std::string>();
  in.document_type = opt_text(f[4]);
  in.watch_mode = opt_text(f[5]);
  // This tests presence, not value, so a threshold of 0 is kept, as is an explicit false for
  // watch_subdirs below.
  if (f[6]) in.auto_post_threshold = f[6]->get<double>();
  in.archive_behaviour = opt_text(f[7]);
  if (f[8]) in.watch_subdirs = f[8]->get<bool>();
  return in;
}

Result<TallyImportRequest> read_tally_import_request(const Json& value) {
  // The optional profileId comes first, so array input without a profile must start with null.
  static const std::vector<RecordField> fields = {
      {"profileId", FieldKind::Text, false}, {"entityId", FieldKind::Text, true},
      {"company", FieldKind::Text, true},    {"fromDate", FieldKind::Text, true},
      {"toDate", FieldKind::Text, true},     {"gatewayUrl", FieldKind::Text, false},
  };
  auto r = read_record(value, "TallyImportRequest", fields);
  if (!r) return std::move(r).error();
  auto& f = *r;
  TallyImportRequest req;
  req.profile_id = opt_text(f[0]);
  req.entity_id = f[1]->get<std::string>();
  req.company = f[2]->get<std::string>();
  req.from_date = f[3]->get<std::string>();
  req.to_date = f[4]->get<std::string>();
  req.gateway_url = opt_text(f[5]);
  return req;
}

namespace {
// An error from args.value is passed on as it is; only the reader's own failure is wrapped with
// the key.
template <class T>
Result<T> record_arg(const CommandArgs& args, std::string_view key, Result<T> (*reader)(const Json&)) {
  auto v = args.value(key);
  if (!v) return std::move(v).error();
  auto r = reader(*v);
  if (!r) return args.invalid(key, r.error().message);
  return r;
}
}  // namespace

Result<CreateFolderInput> create_folder_input_arg(const CommandArgs& args, std::string_view key) {
  return record_arg<CreateFolderInput>(args, key, &read_create_folder_input);
}

Result<TallyImportRequest> tally_import_request_arg(const CommandArgs& args, std::string_view key) {
  return record_arg<TallyImportRequest>(args, key, &read_tally_import_request);
}

}  // namespace quorvik
