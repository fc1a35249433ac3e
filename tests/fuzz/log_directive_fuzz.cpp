// The log directive from SPDLOG_LEVEL: it parses or is refused whole, and the filter in
// force is then the parsed one or the default.

#include "fuzz/fuzz_support.h"
#include "util/log.h"

#include <string>

using namespace quorvik;

namespace {

bool same(const LogFilter& a, const LogFilter& b) {
  return a.default_level == b.default_level && a.modules == b.modules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::text_of(data, size));
  auto parsed = LogFilter::parse(text);
  if (text.find('\0') == std::string::npos) {  // an environment variable holds no NUL
    const LogFilter chosen = choose_log_filter(text.c_str());
    FUZZ_CHECK(same(chosen, parsed ? *parsed : *LogFilter::parse(DEFAULT_LOG_FILTER)));
  }
  if (parsed) {
    for (const auto& [module, level] : parsed->modules) {
      (void)level;
      const auto l = parsed->level_for(module);
      FUZZ_CHECK(l >= spdlog::level::trace && l <= spdlog::level::off);
    }
  }
  return 0;
}
