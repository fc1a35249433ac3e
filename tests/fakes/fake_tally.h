#pragma once
// A fake Tally XML gateway on 127.0.0.1 (ephemeral port) for tests. It tells the three
// export requests apart by their bodies and answers each with a scripted reply, by
// default the sample replies under tests/fixtures/tally/ (a company list, ledgers with
// "&#4; Primary" groups and GSTINs, vouchers with both entry-list forms and both date
// forms). Stock replies cover what a real gateway sends when things go wrong.
//
//   test::FakeTally tally;                                  // listening once constructed
//   tally.set_reply(test::TallyRequest::Ledgers, test::FakeTally::line_error());
//   ... post to tally.url() ...
//   tally.requests();                                       // what the gateway received

#include "fakes/fake_service.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvik::test {

enum class TallyRequest { Companies, Ledgers, Vouchers, Other };

class FakeTally {
 public:
  // `path` is where the gateway answers ("/" for an address without a path).
  explicit FakeTally(std::string path = "/");

  std::string url() const;  // base address followed by the path
  int port() const { return service_.port(); }

  // The reply for every request of that kind from now on.
  void set_reply(TallyRequest which, FakeReply reply);

  std::vector<RecordedRequest> requests() const { return service_.requests(); }
  std::vector<RecordedRequest> requests_of(TallyRequest which) const;
  static TallyRequest kind_of(const std::string& body);

  // A fixture file of tests/fixtures/tally/ as a 200 text/xml reply.
  static FakeReply fixture(const std::string& name, int status = 200);
  static std::string fixture_text(const std::string& name);
  static FakeReply line_error();       // a LINEERROR reply (company not loaded)
  static FakeReply unknown_request();  // "Unknown Request, cannot be processed"
  static FakeReply garbage();          // not XML: invalid bytes and unclosed tags
  static FakeReply empty_body();       // 200 with nothing in it
  static FakeReply no_answer();        // the connection stays open, nothing comes back

 private:
  std::string path_;
  mutable std::mutex m_;
  std::map<TallyRequest, FakeReply> replies_;
  FakeService service_;  // last: stopped before the replies its handler reads are gone
};

}  // namespace quorvik::test
