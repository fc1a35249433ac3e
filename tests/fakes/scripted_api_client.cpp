/*
 * Answers the pipeline's service calls from scripts held in memory. Each operation first appends
 * its arguments to one shared call list, then turns to its own script; the two uploads go through
 * send_upload, which looks at the answer, runs the caller's marks and only then consumes it. The
 * list is guarded by the client's mutex and each script by its own, and neither is held while a
 * mark is awaited. Since the call is listed before its marks run, a withdrawn upload is still
 * counted.
 */
#include "fakes/scripted_api_client.h"

#include "util/encoding.h"

#include <fstream>
#include <sstream>

namespace quorvik::test {
namespace {

// Only a file that does not open gives nullopt. An empty one gives an empty string: inserting an
// empty buffer sets failbit on `bytes`, but str() still works.
std::optional<std::string> content_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An error passes through before the file is touched. An unreadable file still makes a successful
// upload, with size 0 and an empty digest; a readable empty file also has size 0 but carries the
// digest of zero bytes.
template <class T>
ApiResult<Uploaded<T>> as_uploaded(ApiResult<T> r, const std::filesystem::path& path) {
  if (!r) return std::move(r).error();
  auto content = content_of(path);
  if (!content) return Uploaded<T>{std::move(r).value(), std::string(), 0};
  return Uploaded<T>{std::move(r).value(), sha256_hex(*content), content->size()};
}

// The answer of an upload, after its marks: `started` when the answer would have sent
// anything, `delivered` when the service would hold the whole request.
template <class T>
Task<ApiResult<Uploaded<T>>> send_upload(ScriptedApiClient::Script<T>& script, SendMarks marks,
                                         std::filesystem::path path) {
  // Peeked, not taken, because a withdrawal below must leave the answer in place. The marks follow
  // this copy while the result comes from the later next(), so the two match only if nothing, a
  // mark included, takes from or changes this script in between.
  auto r = script.peek();
  // A success or an error with outcome Answered sets both flags; NotSent clears `sends`; for other
  // outcomes `sends` is true and outcome_unknown() decides `arrives`.
  const bool sends = r.ok() || r.error().outcome() != CallOutcome::NotSent;
  const bool arrives = r.ok() || r.error().outcome() == CallOutcome::Answered || r.error().outcome_unknown();
  if (sends && marks.started) {
    // Not inside the condition: GCC 12 mishandles a co_await in a short-circuit operand.
    const bool go = co_await marks.started();
    if (!go) co_return ApiError::connection_lost("the request was withdrawn before it was sent", CallOutcome::NotSent);
  }
  if (arrives && marks.delivered) co_await marks.delivered();
  // The file is read here, after the marks, so bytes a mark writes to it show in the digest and
  // size.
  co_return as_uploaded(script.next(), path);
}

}  // namespace

ExtractionResponse ScriptedApiClient::default_extraction() {
  ExtractionResponse r;
  r.status = "draft_created";
  r.document_id = "doc-1";
  r.ap_invoice_id = "inv-1";
  r.overall_confidence = 0.95;
  r.vendor_name = "Acme Supplies";
  r.amount = 1180.0;
  r.invoice_date = "2026-03-31";
  r.invoice_number = "INV-001";
  return r;
}

void ScriptedApiClient::record(Call c) {
  std::lock_guard l(m_);
  calls_.push_back(std::move(c));
}

std::vector<ScriptedApiClient::Call> ScriptedApiClient::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

std::vector<ScriptedApiClient::Call> ScriptedApiClient::calls(const std::string& operation) const {
  std::vector<Call> out;
  // calls() takes m_ itself, so this loop must not hold it: std::mutex is not recursive.
  for (auto& c : calls())
    if (c.operation == operation) out.push_back(c);
  return out;
}

std::vector<std::string> ScriptedApiClient::operations() const {
  std::vector<std::string> out;
  for (auto& c : calls()) out.push_back(c.operation);
  return out;
}

Task<ApiResult<HealthResponse>> ScriptedApiClient::health_check(std::string base_url, std::string authorization) {
  record({"health_check", std::move(base_url), std::move(authorization), {}, {}});
  co_return health.next();
}

Task<ApiResult<std::vector<EntityResponse>>> ScriptedApiClient::list_entities(std::string base_url,
                                                                             std::string authorization) {
  record({"list_entities", std::move(base_url), std::move(authorization), {}, {}});
  co_return entities.next();
}

Task<ApiResult<ClassificationResponse>> ScriptedApiClient::classify_document(std::string base_url,
                                                                            std::string authorization,
                                                                            std::filesystem::path file_path) {
  record({"classify_document", std::move(base_url), std::move(authorization), file_path.string(), {}});
  co_return classify.next();
}

Task<ApiResult<Uploaded<ExtractionResponse>>> ScriptedApiClient::upload_and_extract(std::string base_url,
                                                                                   std::string authorization,
                                                                                   std::filesystem::path file_path,
                                                                                   std::string document_type,
                                                                                   SendMarks marks) {
  record({"upload_and_extract", std::move(base_url), std::move(authorization), file_path.string(),
          std::move(document_type)});
  co_return co_await send_upload(upload, std::move(marks), std::move(file_path));
}

Task<ApiResult<PostEntryResponse>> ScriptedApiClient::auto_post_invoice(std::string base_url,
                                                                       std::string authorization,
                                                                       std::string ap_invoice_id) {
  record({"auto_post_invoice", std::move(base_url), std::move(authorization), std::move(ap_invoice_id), {}});
  co_return auto_post.next();
}

Task<ApiResult<Uploaded<PostEntryResponse>>> ScriptedApiClient::import_bank_statement(
    std::string base_url, std::string authorization, std::string bank_account_id, std::filesystem::path file_path,
    SendMarks marks) {
  record({"import_bank_statement", std::move(base_url), std::move(authorization), std::move(bank_account_id),
          file_path.string()});
  // The script goes by reference into a coroutine, so this client must outlive the task. file_path
  // is moved only now, after record() got its text.
  co_return co_await send_upload(bank_import, std::move(marks), std::move(file_path));
}

}  // namespace quorvik::test
