#pragma once
// The Tally commands of the command bridge. Arguments arrive already read (the bridge
// refuses missing or mistyped ones before a command runs); an absent gateway address
// means the default one, an empty text is used as given.

#include "api/auth.h"
#include "db/profile_repository.h"
#include "platform/runtime.h"
#include "tally/tally_connector.h"
#include "util/json.h"
#include "util/result.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvik {

// {"reachable": ..., "error": ...} in this key order.
struct TallyDetectResult {
  bool reachable = false;
  std::optional<std::string> error;  // the TallyError's text when not reachable
};
OrderedJson to_json(const TallyDetectResult& result);

// Probes the gateway with the company list. Never fails: a gateway that cannot be reached,
// answers badly or lists no company is "not reachable", with the reason.
Task<TallyDetectResult> tally_detect(NetworkPool& network, std::optional<std::string> gateway_url,
                                     TallyImportLimits limits = {});

// The company names (sorted by bytes, no duplicates), or the TallyError's text.
Task<Result<std::vector<std::string>>> tally_list_companies(NetworkPool& network,
                                                            std::optional<std::string> gateway_url,
                                                            TallyImportLimits limits = {});

// Exports one company's ledgers and vouchers and uploads them; the error text is the
// one the page shows.
Task<Result<TallyImportResult>> tally_import(ProfileRepository profiles, AuthProviderPtr auth,
                                             NetworkPool& network, TallyImportRequest request,
                                             TallyImportLimits limits = {});

}  // namespace quorvik
