// The gateway client, the company list and the two probing commands against a fake
// Tally gateway over real HTTP on 127.0.0.1.

#include "commands/tally.h"
#include "tally/tally_connector.h"

#include "fakes/fake_service.h"
#include "fakes/fake_tally.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>

using namespace quorvik;
using test::FakeTally;
using test::TallyRequest;

namespace {

using namespace std::chrono_literals;

NetworkPool& pool() { return test::test_runtime().network_pool(); }

TallyClient client_for(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  auto c = build_tally_client(pool(), url);
  c.timeout = timeout;
  return c;
}

// An address on 127.0.0.1 where nothing listens any more.
std::string closed_address() {
  auto svc = std::make_unique<test::FakeService>();
  std::string url = svc->base_url();
  svc.reset();
  return url;
}

const std::string ADVICE =
    " -- make sure Tally is running and its XML/ODBC gateway is enabled (Gateway of Tally > F11 > Connectivity)";

TEST(TallyGateway, PostsTheBodyAsTextXmlToTheAddressAsGiven) {
  FakeTally tally("/xml");
  EXPECT_EQ(build_tally_client(pool(), "http://h:1").timeout, std::chrono::seconds(30));

  auto reply = test::run(post_xml(client_for(tally.url()), std::string(COMPANY_LIST_REQUEST)));
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  EXPECT_EQ(*reply, FakeTally::fixture_text("companies.xml"));

  auto reqs = tally.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/xml");
  EXPECT_EQ(reqs[0].body, COMPANY_LIST_REQUEST);
  EXPECT_EQ(reqs[0].header_values("Content-Type"), std::vector<std::string>{"text/xml"});
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_FALSE(reqs[0].header("Expect"));
}

// The reply's bytes come as sent, never copied whole; the readers decode each text they
// take, invalid bytes replaced.
TEST(TallyGateway, AnyStatusIsAReplyAndItsBytesComeAsSent) {
  FakeTally tally;
  tally.set_reply(TallyRequest::Companies, FakeTally::fixture("companies.xml", 500));
  auto reply = test::run(post_xml(client_for(tally.url()), std::string(COMPANY_LIST_REQUEST)));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, FakeTally::fixture_text("companies.xml"));

  tally.set_reply(TallyRequest::Companies, FakeTally::garbage());
  reply = test::run(post_xml(client_for(tally.url()), std::string(COMPANY_LIST_REQUEST)));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, FakeTally::fixture_text("garbage.xml"));

  tally.set_reply(TallyRequest::Companies, {200, "<L><NAME>Caf\xE9 \xFF</NAME></L>", "text/xml"});
  auto names = test::run(list_companies(client_for(tally.url())));
  ASSERT_TRUE(names.ok()) << names.error().display();
  EXPECT_EQ(*names, std::vector<std::string>{"Caf\uFFFD \uFFFD"});
}

TEST(TallyGateway, FailuresOfTheTransport) {
  // Nothing listening.
  std::string closed = closed_address();
  auto r = test::run(post_xml(client_for(closed), "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable);
  EXPECT_TRUE(r.error().payload().starts_with(closed + ": ")) << r.error().payload();
  EXPECT_TRUE(r.error().display().starts_with("Tally is not reachable at " + closed + ": "));
  EXPECT_TRUE(r.error().display().ends_with(ADVICE));

  // Accepted but never answered: the request's time-out.
  FakeTally hung;
  hung.set_reply(TallyRequest::Other, FakeTally::no_answer());
  r = test::run(post_xml(client_for(hung.url(), 300ms), "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable);

  // The status arrived, the body did not: the gateway did answer, badly. The gateway hangs
  // up mid-body, so no time limit decides which of the two failures is seen.
  FakeTally cut;
  test::FakeReply half = FakeTally::fixture("companies.xml");
  half.body_cut = true;
  cut.set_reply(TallyRequest::Other, half);
  r = test::run(post_xml(client_for(cut.url()), "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), TallyError::Kind::BadResponse);

  // A reply above the cap is refused, not read into memory.
  FakeTally large;
  large.set_reply(TallyRequest::Other, {200, std::string(2u << 20, 'x'), "text/xml"});
  auto capped = client_for(large.url());
  capped.max_reply_bytes = 1u << 20;
  r = test::run(post_xml(capped, "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Tally responded but the response could not be parsed: the reply is larger than the limit of 1 MiB");
  EXPECT_EQ(build_tally_client(pool(), "http://h:1").max_reply_bytes, TALLY_MAX_REPLY_BYTES);
}

TEST(TallyGateway, OnlyHttpAddressesAreUsedAndRedirectsAreNotFollowed) {
  FakeTally target;
  for (std::string url : {std::string("file:///etc/passwd"), "ftp://127.0.0.1:" + std::to_string(target.port()) + "/",
                          "127.0.0.1:" + std::to_string(target.port()), std::string(""), std::string("not a url")}) {
    auto r = test::run(post_xml(client_for(url), std::string(COMPANY_LIST_REQUEST)));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().kind(), TallyError::Kind::NotReachable) << url;
    EXPECT_TRUE(r.error().payload().starts_with(url + ": ")) << r.error().payload();
  }
  EXPECT_TRUE(target.requests().empty());

  // A redirect's own (empty) body is the reply; its target never hears of it.
  test::FakeService redirecting;
  test::FakeReply moved;
  moved.status = 307;
  moved.headers = {{"Location", target.url() + "/"}};
  redirecting.set_reply("POST", "/", moved);
  auto detect = test::run(tally_detect(pool(), redirecting.base_url()));
  EXPECT_FALSE(detect.reachable);
  EXPECT_EQ(detect.error, "Tally returned no companies -- open a company in Tally first");
  EXPECT_TRUE(target.requests().empty());
}

TEST(TallyCommands, DetectAndListCompanies) {
  struct Case {
    const char* what;
    test::FakeReply reply;
    std::vector<std::string> names;  // empty: a failure with `error`
    std::string error;
  };
  const std::string reported_text = "Tally reported an error: " + FakeTally::fixture_text("lineerror.xml");
  const std::vector<Case> cases = {
      {"companies", FakeTally::fixture("companies.xml"), {"A & B Traders", "Beta", "Zeta", "alpha"}, ""},
      {"companies with status 500", FakeTally::fixture("companies.xml", 500), {"A & B Traders", "Beta", "Zeta", "alpha"}, ""},
      {"no companies", FakeTally::unknown_request(), {}, "Tally returned no companies -- open a company in Tally first"},
      {"empty body", FakeTally::empty_body(), {}, "Tally returned no companies -- open a company in Tally first"},
      {"reported error", FakeTally::line_error(), {}, reported_text},
  };
  for (const auto& c : cases) {
    FakeTally tally;
    tally.set_reply(TallyRequest::Companies, c.reply);
    test::LogCapture logs(spdlog::level::warn);
    auto detect = test::run(tally_detect(pool(), tally.url()));
    auto listed = test::run(tally_list_companies(pool(), tally.url()));
    if (c.error.empty()) {
      EXPECT_TRUE(detect.reachable) << c.what;
      EXPECT_EQ(json_dump(to_json(detect)), R"({"reachable":true,"error":null})") << c.what;
      ASSERT_TRUE(listed.ok()) << c.what << ": " << listed.error().message;
      EXPECT_EQ(*listed, c.names) << c.what;
      EXPECT_FALSE(logs.contains("Tally detect failed")) << c.what;
    } else {
      EXPECT_FALSE(detect.reachable) << c.what;
      EXPECT_EQ(detect.error, c.error) << c.what;
      EXPECT_EQ(to_json(detect)["error"], c.error) << c.what;
      ASSERT_FALSE(listed.ok()) << c.what;
      EXPECT_EQ(listed.error().message, c.error) << c.what;
      EXPECT_TRUE(logs.contains("Tally detect failed: " + c.error)) << c.what;
    }
    // Each command sent exactly the company-list request.
    ASSERT_EQ(tally.requests().size(), 2u) << c.what;
    EXPECT_EQ(tally.requests()[1].body, COMPANY_LIST_REQUEST);
  }

  // Garbage: not well-formed, so the reply could not be parsed.
  FakeTally garbled;
  garbled.set_reply(TallyRequest::Companies, FakeTally::garbage());
  auto detect = test::run(tally_detect(pool(), garbled.url()));
  EXPECT_FALSE(detect.reachable);
  EXPECT_TRUE(detect.error->starts_with("Tally responded but the response could not be parsed: XML error"))
      << *detect.error;

  // Not reachable, and no answer within the time-out.
  std::string closed = closed_address();
  detect = test::run(tally_detect(pool(), closed));
  EXPECT_FALSE(detect.reachable);
  EXPECT_TRUE(detect.error->starts_with("Tally is not reachable at " + closed + ": ")) << *detect.error;
  auto listed = test::run(tally_list_companies(pool(), closed));
  ASSERT_FALSE(listed.ok());
  // The same text but for the connect time libcurl puts in it ("after 0 ms").
  const std::regex elapsed(R"(after \d+ ms)");
  EXPECT_EQ(std::regex_replace(listed.error().message, elapsed, "after N ms"),
            std::regex_replace(*detect.error, elapsed, "after N ms"));

  FakeTally hung;
  hung.set_reply(TallyRequest::Companies, FakeTally::no_answer());
  TallyImportLimits short_wait;
  short_wait.gateway = 300ms;
  detect = test::run(tally_detect(pool(), hung.url(), short_wait));
  EXPECT_FALSE(detect.reachable);
  EXPECT_TRUE(detect.error->starts_with("Tally is not reachable at " + hung.url() + ": ")) << *detect.error;

  // An empty address is used as given, not replaced by the default.
  detect = test::run(tally_detect(pool(), std::string()));
  EXPECT_TRUE(detect.error->starts_with("Tally is not reachable at : ")) << *detect.error;
}

TEST(TallyCommands, TheDefaultGatewayIsPort9000OfThisMachine) {
  EXPECT_EQ(DEFAULT_TALLY_GATEWAY_URL, "http://localhost:9000");
  // Nothing of ours listens there in a test; whatever the outcome, it names that address.
  TallyImportLimits short_wait;
  short_wait.gateway = 300ms;
  auto detect = test::run(tally_detect(pool(), std::nullopt, short_wait));
  if (detect.error && detect.error->starts_with("Tally is not reachable")) {
    EXPECT_NE(detect.error->find("http://localhost:9000"), std::string::npos) << *detect.error;
  }
}

}  // namespace
