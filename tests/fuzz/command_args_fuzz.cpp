// A bridge call's arguments as the page sends them: read from text (deep nesting refused
// before any handler), then by every reader the commands use. A refusal is an error with
// the bridge's own wording, never a partial value.

#include "config/command_args.h"
#include "commands/record_reader.h"
#include "shell/dispatcher.h"
#include "fuzz/fuzz_support.h"

using namespace quorvik;

namespace {

template <class R>
void check_refusal(const R& r) {
  if (!r) FUZZ_CHECK(r.error().message.starts_with("command x missing required key ") ||
                     r.error().message.starts_with("invalid args `"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = read_bridge_args("x", fuzz::text_of(data, size));
  if (!args) {
    FUZZ_CHECK(args.error().message.starts_with("invalid args for command `x`: "));
    return 0;
  }
  const CommandArgs call("x", *args);
  for (std::string_view key : {"id", "config", "updates", "paths", "page"}) {
    check_refusal(call.text(key));
    check_refusal(call.opt_text(key));
    check_refusal(call.boolean(key));
    check_refusal(call.opt_boolean(key));
    check_refusal(call.opt_u32(key));
    check_refusal(call.opt_number(key));
    check_refusal(call.text_list(key));
    check_refusal(call.opt_value(key));
    check_refusal(call.object(key));
    check_refusal(create_folder_input_arg(call, key));
    check_refusal(tally_import_request_arg(call, key));
  }
  (void)read_create_folder_input(*args);
  (void)read_tally_import_request(*args);
  return 0;
}
