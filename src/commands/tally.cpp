/*
 * Probes a Tally gateway, lists its companies and starts imports from it. Detecting and listing
 * make the same company request through a client built per call, and differ in what they do with a
 * failure: one folds it into the answer, the other returns it as an error. The import hands
 * everything to run_tally_import.
 */
#include "commands/tally.h"

#include "util/log.h"

namespace quorvik {
namespace {

auto logger() {
  static auto l = get_logger("quorvik_desktop_lib::commands::tally");
  return l;
}

// Of the limits only the gateway one matters here; it becomes the client's timeout.
TallyClient client_for(NetworkPool& network, const std::optional<std::string>& gateway_url,
                       const TallyImportLimits& limits) {
  auto client = build_tally_client(network, gateway_url.value_or(std::string(DEFAULT_TALLY_GATEWAY_URL)));
  client.timeout = limits.gateway;
  return client;
}

}  // namespace

OrderedJson to_json(const TallyDetectResult& r) {
  OrderedJson j = OrderedJson::object();
  j["reachable"] = r.reachable;
  j["error"] = r.error ? OrderedJson(*r.error) : OrderedJson(nullptr);
  return j;
}

// The network pool is held by reference across the await, so it must outlive the task.
Task<TallyDetectResult> tally_detect(NetworkPool& network, std::optional<std::string> gateway_url,
                                     TallyImportLimits limits) {
  auto client = client_for(network, gateway_url, limits);
  auto companies = co_await list_companies(std::move(client));
  if (companies.ok()) co_return TallyDetectResult{true, std::nullopt};
  std::string text = companies.error().display();
  // Logged before the text is moved into the answer.
  logger()->warn("Tally detect failed: {}", text);
  co_return TallyDetectResult{false, std::move(text)};
}

Task<Result<std::vector<std::string>>> tally_list_companies(NetworkPool& network,
                                                            std::optional<std::string> gateway_url,
                                                            TallyImportLimits limits) {
  auto client = client_for(network, gateway_url, limits);
  auto companies = co_await list_companies(std::move(client));
  if (!companies.ok()) co_return Error(companies.error().display());
  co_return std::move(companies).value();
}

Task<Result<TallyImportResult>> tally_import(ProfileRepository profiles, AuthProviderPtr auth,
                                             NetworkPool& network, TallyImportRequest request,
                                             TallyImportLimits limits) {
  // The gateway address stays inside the request, so client_for plays no part here, and the limits
  // are passed on whole.
  auto result = co_await run_tally_import(std::move(profiles), std::move(auth), network, std::move(request), limits);
  co_return result;
}

}  // namespace quorvik
