/*
 * Sorts each POST body into a request kind and answers it with the reply stored for that kind. The
 * constructor fills the table from fixture files and only then registers the handler, so a lookup
 * finds every kind present. The handler and set_reply share the table under one mutex, while
 * requests_of sorts the recorded bodies again with the same kind_of.
 */
#include "fakes/fake_tally.h"

#include "support/test_support.h"

#include <filesystem>

namespace quorvik::test {

FakeTally::FakeTally(std::string path) : path_(std::move(path)) {
  replies_[TallyRequest::Companies] = fixture("companies.xml");
  replies_[TallyRequest::Ledgers] = fixture("ledgers.xml");
  replies_[TallyRequest::Vouchers] = fixture("vouchers.xml");
  replies_[TallyRequest::Other] = unknown_request();
  service_.set_handler("POST", path_, [this](const RecordedRequest& req) {
    std::lock_guard l(m_);
    // Returns a copy made under the lock, so a set_reply at the same moment cannot change a reply
    // halfway through.
    return replies_[kind_of(req.body)];
  });
}

// The default "/" is left off, while a path such as "/tally" is appended to the base address.
std::string FakeTally::url() const { return service_.base_url() + (path_ == "/" ? "" : path_); }

void FakeTally::set_reply(TallyRequest which, FakeReply reply) {
  std::lock_guard l(m_);
  replies_[which] = std::move(reply);
}

std::vector<RecordedRequest> FakeTally::requests_of(TallyRequest which) const {
  std::vector<RecordedRequest> out;
  for (auto& r : service_.requests()) {
    if (kind_of(r.body) == which) out.push_back(r);
  }
  return out;
}

// Matches exact text, so other spacing or quoting in the tag lands in Other.
TallyRequest FakeTally::kind_of(const std::string& body) {
  if (body.find("<REPORTNAME>List of Companies</REPORTNAME>") != std::string::npos) return TallyRequest::Companies;
  if (body.find("<COLLECTION NAME=\"LedgerCollection\"") != std::string::npos) return TallyRequest::Ledgers;
  if (body.find("<COLLECTION NAME=\"VoucherCollection\"") != std::string::npos) return TallyRequest::Vouchers;
  return TallyRequest::Other;
}

std::string FakeTally::fixture_text(const std::string& name) {
  return read_file(std::filesystem::path(QUORVIK_FIXTURES_DIR) / "tally" / name);
}

FakeReply FakeTally::fixture(const std::string& name, int status) {
  FakeReply r;
  r.status = status;
  r.body = fixture_text(name);
  r.content_type = "text/xml; charset=utf-8";
  return r;
}

FakeReply FakeTally::line_error() { return fixture("lineerror.xml"); }
FakeReply FakeTally::unknown_request() { return fixture("unknown_request.xml"); }
FakeReply FakeTally::garbage() { return fixture("garbage.xml"); }

FakeReply FakeTally::empty_body() {
  FakeReply r;
  r.content_type = "text/xml";
  return r;
}

FakeReply FakeTally::no_answer() {
  FakeReply r;
  r.hang = true;
  return r;
}

}  // namespace quorvik::test
