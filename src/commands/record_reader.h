#pragma once
// The record arguments of the bridge (add_folder's config, tally_import's request), read
// from a JSON object by key or from a JSON array by position. Keys are visited in byte
// order and the first failure decides the message, so the page always gets the same
// refusal for the same value.

#include "config/command_args.h"
#include "tally/tally_connector.h"
#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik {

enum class FieldKind { Text, Number, Boolean };

struct RecordField {
  std::string_view key;
  FieldKind kind;
  bool required;
};

// Reads `value` as the record `name` with `fields` in declaration order. Gives one entry
// per field: the value, or nullopt for an optional field that is absent or null. The error
// is the reader's own text ("missing field `x`", "invalid type: ..., expected ...",
// "invalid length N, expected ...").
Result<std::vector<std::optional<Json>>> read_record(const Json& value, std::string_view name,
                                                     const std::vector<RecordField>& fields);

struct CreateFolderInput {
  std::string profile_id;
  std::string entity_id;
  std::string folder_path;
  std::string display_name;
  std::optional<std::string> document_type;
  std::optional<std::string> watch_mode;
  std::optional<double> auto_post_threshold;
  std::optional<std::string> archive_behaviour;
  std::optional<bool> watch_subdirs;
};

// The reader's own text on failure; the bridge wraps it with the argument key.
Result<CreateFolderInput> read_create_folder_input(const Json& value);
Result<TallyImportRequest> read_tally_import_request(const Json& value);

// The argument `key` of `args` read as that record, refused with the bridge's texts.
Result<CreateFolderInput> create_folder_input_arg(const CommandArgs& args, std::string_view key);
Result<TallyImportRequest> tally_import_request_arg(const CommandArgs& args, std::string_view key);

}  // namespace quorvik
