#pragma once
// An ApiClient for tests of the pipeline: each operation answers from its own script,
// and every call is recorded with its arguments.
//
//   auto api = std::make_shared<test::ScriptedApiClient>();
//   api->classify.always(ClassificationResponse{"bank_statement", 0.95});
//   api->upload.once(ApiError::connection_lost("refused"));   // then the sticky answer
//   ... run the pipeline ...
//   EXPECT_EQ(api->count("upload_and_extract"), 1);
//
// An upload reports the SHA-256 and size of the file as it is at the call (empty when it
// cannot be read), as the real client reports the bytes it sent. It runs its `started`
// mark first, unless its scripted answer is an error that sent nothing (when that
// withdraws the call, the answer is ConnectionLost (NotSent) and the script is not
// consumed), then its `delivered` mark when the answer says the whole request arrived.
//
// The sticky answers at the start: health ok, no entities, classification "ap_invoice"
// 0.9, an extraction with status "draft_created", a posted entry "je-1" and an imported
// statement "bank-1".

#include "api/api_client.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvik::test {

class ScriptedApiClient final : public ApiClient {
 public:
  template <class T>
  class Script {
   public:
    explicit Script(ApiResult<T> sticky) : sticky_(std::move(sticky)) {}
    // The answer of every later call (after the queued ones).
    void always(ApiResult<T> r) {
      std::lock_guard l(m_);
      sticky_ = std::move(r);
    }
    // The answer of the next call only; queued answers go first, in order.
    void once(ApiResult<T> r) {
      std::lock_guard l(m_);
      queued_.push_back(std::move(r));
    }
    // The answer the next call will get, left in place.
    ApiResult<T> peek() {
      std::lock_guard l(m_);
      return queued_.empty() ? sticky_ : queued_.front();
    }
    ApiResult<T> next() {
      std::lock_guard l(m_);
      if (!queued_.empty()) {
        auto r = std::move(queued_.front());
        queued_.pop_front();
        return r;
      }
      return sticky_;
    }

   private:
    std::mutex m_;
    ApiResult<T> sticky_;
    std::deque<ApiResult<T>> queued_;
  };

  struct Call {
    std::string operation;  // "classify_document", "upload_and_extract", ...
    std::string base_url;
    std::string authorization;
    std::string argument;  // file path, invoice id or bank account id
    std::string extra;     // upload_and_extract: the document type; import_bank_statement: the file path
  };

  static ExtractionResponse default_extraction();

  Script<HealthResponse> health{HealthResponse{"ok", "tenant-1", "Acme", std::nullopt, std::nullopt}};
  Script<std::vector<EntityResponse>> entities{std::vector<EntityResponse>{}};
  Script<ClassificationResponse> classify{ClassificationResponse{"ap_invoice", 0.9}};
  Script<ExtractionResponse> upload{default_extraction()};
  Script<PostEntryResponse> auto_post{PostEntryResponse{"je-1", std::string("https://app.example/je-1")}};
  Script<PostEntryResponse> bank_import{PostEntryResponse{"bank-1", std::nullopt}};

  Task<ApiResult<HealthResponse>> health_check(std::string base_url, std::string authorization) override;
  Task<ApiResult<std::vector<EntityResponse>>> list_entities(std::string base_url, std::string authorization) override;
  Task<ApiResult<ClassificationResponse>> classify_document(std::string base_url, std::string authorization,
                                                            std::filesystem::path file_path) override;
  Task<ApiResult<Uploaded<ExtractionResponse>>> upload_and_extract(std::string base_url, std::string authorization,
                                                                   std::filesystem::path file_path,
                                                                   std::string document_type,
                                                                   SendMarks marks) override;
  Task<ApiResult<PostEntryResponse>> auto_post_invoice(std::string base_url, std::string authorization,
                                                       std::string ap_invoice_id) override;
  Task<ApiResult<Uploaded<PostEntryResponse>>> import_bank_statement(std::string base_url,
                                                                     std::string authorization,
                                                                     std::string bank_account_id,
                                                                     std::filesystem::path file_path,
                                                                     SendMarks marks) override;

  std::vector<Call> calls() const;
  std::vector<Call> calls(const std::string& operation) const;
  size_t count(const std::string& operation) const { return calls(operation).size(); }
  // The operations called, in order.
  std::vector<std::string> operations() const;

 private:
  void record(Call c);
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

}  // namespace quorvik::test
