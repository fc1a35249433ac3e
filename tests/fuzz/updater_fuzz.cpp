// What the updater reads from outside: the feed, a minisign signature file, a public key
// or a trusted comment, and a version. The first byte picks which; the rest is the input.
// An offer is always newer than the running version and complete; no signature fits two
// messages.

#include "facilities/updater.h"
#include "fuzz/fuzz_support.h"
#include "util/log.h"

#include <string>

using namespace quorvik;

namespace {

constexpr std::string_view PUBLIC_KEY =
    "untrusted comment: minisign public key 2A30D350F767CE85\n"
    "RWSFzmf3UNMwKhgAnljIg5v3wV2X+RyCMBAAKYBU4dsmAAGv90L8M2Bs\n";
constexpr std::string_view MESSAGE = "package bytes\n";  // what corpus/updater/sig-* sign

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_log_filter(LogFilter{spdlog::level::off, {}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(fuzz::text_of(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: {
      UpdaterSettings settings;
      settings.endpoints = {"https://updates.invalid/dl/latest.json"};
      settings.current_version = "1.2.3";
      Updater updater(settings, [&](const std::string&, std::chrono::milliseconds, std::size_t) -> Result<std::string> {
        return input;
      });
      auto offer = updater.check();
      if (offer && *offer) {
        const auto& o = **offer;
        auto version = SemVer::parse(o.version);
        FUZZ_CHECK(version && compare_versions(*version, *SemVer::parse("1.2.3")) > 0);
        FUZZ_CHECK(!o.url.empty() && !o.signature.empty());
      }
      break;
    }
    case 1: {
      auto key = MinisignPublicKey::from_file_text(PUBLIC_KEY);
      FUZZ_CHECK(key.ok());
      if (minisign_verify(*key, input, MESSAGE)) FUZZ_CHECK(!minisign_verify(*key, input, "package bytes!\n"));
      break;
    }
    case 2: {
      for (auto key : {MinisignPublicKey::from_file_text(input), MinisignPublicKey::from_setting(input)})
        if (key) FUZZ_CHECK(key->key_id_text().size() == 16);
      // A trusted comment's file name is one field: it holds no separator.
      if (auto file = trusted_comment_file(input)) FUZZ_CHECK(file->find_first_of("\t ") == std::string::npos);
      break;
    }
    case 3: {
      auto version = SemVer::parse(input);
      if (version) FUZZ_CHECK(compare_versions(*version, *version) == 0);
      break;
    }
  }
  return 0;
}
