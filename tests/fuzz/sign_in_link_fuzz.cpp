// Deep links of our scheme: the sign-in callback gives at most one event; a code reaches
// the page only for a pending sign-in, never empty, and the sign-in stays pending until
// the code is exchanged (a second callback still reaches the page).

#include "fakes/recording_emitter.h"
#include "fuzz/fuzz_support.h"
#include "api/oauth.h"
#include "util/log.h"

using namespace quorvik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_log_filter(LogFilter{spdlog::level::off, {}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto url = fuzz::text_of(data, size);
  test::RecordingEmitter events;
  OAuthSignIns sign_ins;
  sign_ins.started();
  handle_oauth_deep_link(events, url, sign_ins);
  const auto seen = events.events();
  FUZZ_CHECK(seen.size() <= 1);
  if (seen.empty()) {
    FUZZ_CHECK(sign_ins.pending() == 1);
    return 0;
  }
  const Json payload = seen[0].payload();
  if (seen[0].name == "oauth-callback") {
    FUZZ_CHECK(sign_ins.pending() == 1);
    FUZZ_CHECK(payload.at("code").is_string() && !payload.at("code").get<std::string>().empty());
  } else {
    FUZZ_CHECK(seen[0].name == "oauth-callback-error");
    FUZZ_CHECK(payload.at("error") == std::string(MISSING_CODE_TEXT));
    FUZZ_CHECK(sign_ins.pending() == 1);
  }
  return 0;
}
