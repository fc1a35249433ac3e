/*
 * Runs an HTTP client against local servers and pins what each operation sends and how replies and
 * failures turn into result text. Most tests build a Fixture, script a reply on its fake service,
 * run an operation by name through Fixture::call and compare the string that outcome() makes.
 * ROUTES ties those names to the method, path and success body the fake must be given, so scripted
 * replies and expected requests come from one table. The reply has to be set before the call that
 * should receive it. Tests that need raw bytes, a reset connection or a stop signal set up their
 * own server or client instead.
 */
#include "api/api_client.h"
#include "fakes/fake_service.h"
#include "fakes/raw_http_server.h"
#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

const std::string AUTH = "Bearer qk_test_123";
const std::string HEALTH_OK = R"({"status":"ok","tenant_id":"t1","tenant_name":"Acme","plan_tier":"pro"})";
const std::string ENTITIES_OK = R"([{"id":"e1","entity_name":"A","currency":"INR","is_active":true}])";
const std::string CLASSIFY_OK = R"({"document_type":"ap_invoice","confidence":0.93})";
// The invoice id here is read back as reply.ap_invoice_id in the digest test, so the two have to
// change together.
const std::string EXTRACT_OK =
    R"({"status":"draft_created","documentId":"d1","apInvoiceId":"inv-1","fields":[],"overall_confidence":0.9})";
// Serves both auto-post and bank import, which read the same record; entryId comes back as
// reply.entry_id.
const std::string POST_OK = R"({"entryId":"je-1","entryUrl":"https://x/je-1"})";

// Creation can fail, so the error is thrown with its message: a broken setup then ends the test
// with a reason instead of dereferencing an empty result.
std::shared_ptr<HttpApiClient> make_client(ApiTimeouts t = {}) {
  auto c = HttpApiClient::create(test::test_runtime().network_pool(), t);
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

// Flattens a result of whatever record type to "ok" or the error's text. Comparing that one string
// checks the kind of error, carried by its prefix, and the wording together.
template <class T>
std::string outcome(const ApiResult<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// Member order matters. The initializer of file calls dir.write, so dir must come first, and
// destruction in reverse order releases the client before the service and the directory go.
struct Fixture {
  test::TempDir dir;
  // The name has a space and a known extension on purpose: tests check that it is sent unchanged
  // and that no content type is derived from it. The content is repeated literally in the form and
  // digest tests.
  std::filesystem::path file = dir.write("invoice 7.pdf", "%PDF-1.4 test");
  test::FakeService svc;
  std::shared_ptr<HttpApiClient> client;
  explicit Fixture(ApiTimeouts t = {}) : client(make_client(t)) {}

  // Runs one operation by name against the fake and describes its outcome.
  std::string call(const std::string& op, const std::string& base, const std::string& auth = AUTH) {
    if (op == "health") return outcome(test::run(client->health_check(base, auth)));
    if (op == "entities") return outcome(test::run(client->list_entities(base, auth)));
    if (op == "classify") return outcome(test::run(client->classify_document(base, auth, file)));
    if (op == "extract") return outcome(test::run(client->upload_and_extract(base, auth, file, "ap_invoice", {})));
    if (op == "autopost") return outcome(test::run(client->auto_post_invoice(base, auth, "inv-1")));
    if (op == "bank") return outcome(test::run(client->import_bank_statement(base, auth, "ba-1", file, {})));
    // A misspelt name in a table throws here, so it can't be mistaken for an outcome of the
    // client.
    throw std::logic_error(op);
  }
};

struct Route {
  std::string method, path, ok_body;
};
// The paths contain the ids inv-1 and ba-1 that Fixture::call passes, so changing one side means
// changing the other. The map copies the body strings when it is initialised and therefore has to
// stay below them.
const std::map<std::string, Route> ROUTES = {
    {"health", {"GET", "/health", HEALTH_OK}},
    {"entities", {"GET", "/api/v1/entities", ENTITIES_OK}},
    {"classify", {"POST", "/api/v1/documents/classify", CLASSIFY_OK}},
    {"extract", {"POST", "/api/v1/ap/invoices/upload-and-extract", EXTRACT_OK}},
    {"autopost", {"POST", "/api/v1/ap/invoices/inv-1/auto-post", POST_OK}},
    {"bank", {"POST", "/api/banking/accounts/ba-1/import-document", POST_OK}},
};

}  // namespace

// The same status can mean different things: 201 is a success for auto-post and bank import but a
// server error for the other four operations. A 404 also has its own text for classify and
// auto-post.
TEST(HttpApiClient, StatusTableOfEveryOperation) {
  const std::string rejected_auto =
      "Entry rejected: auto-post not enabled for this tenant, or this API key lacks entity access";
  struct Case {
    std::string op;
    int status;
    std::string expected;
  };
  const Case cases[] = {
      {"health", 200, "ok"},
      {"health", 201, "Quorvik server error: Unexpected HTTP 201"},
      {"health", 401, "API key expired \u2014 please re-enter"},
      {"health", 404, "Quorvik server error: Unexpected HTTP 404"},
      {"health", 503, "Quorvik server error: HTTP 503"},
      {"entities", 200, "ok"},
      {"entities", 204, "Quorvik server error: HTTP 204"},
      {"entities", 401, "API key expired \u2014 please re-enter"},
      {"entities", 404, "Quorvik server error: HTTP 404"},
      {"classify", 200, "ok"},
      {"classify", 201, "Quorvik server error: HTTP 201"},
      {"classify", 401, "API key expired \u2014 please re-enter"},
      {"classify", 404, "Quorvik server error: classify endpoint not available (404)"},
      {"classify", 422, "Entry rejected: classification failed"},
      {"classify", 500, "Quorvik server error: HTTP 500"},
      {"extract", 200, "ok"},
      {"extract", 201, "Quorvik server error: HTTP 201"},
      {"extract", 401, "API key expired \u2014 please re-enter"},
      {"extract", 422, "Entry rejected: extraction failed"},
      {"extract", 409, "Quorvik server error: HTTP 409"},
      {"autopost", 200, "ok"},
      {"autopost", 201, "ok"},
      {"autopost", 401, "API key expired \u2014 please re-enter"},
      {"autopost", 403, rejected_auto},
      {"autopost", 404, "Quorvik server error: Invoice inv-1 not found"},
      {"autopost", 500, "Quorvik server error: HTTP 500"},
      {"bank", 200, "ok"},
      {"bank", 201, "ok"},
      {"bank", 400, "Quorvik server error: HTTP 400"},
      {"bank", 401, "API key expired \u2014 please re-enter"},
      {"bank", 422, "Entry rejected: bank statement import rejected"},
  };
  Fixture fx;
  for (auto& c : cases) {
    auto& route = ROUTES.at(c.op);
    // Statuses below 300 get the operation's valid record, so when classify refuses a 201 the
    // status is the reason and not the body. The others get a message "x", which appears in none
    // of the expected texts; for the 403 of auto-post this shows that the fixed wording wins over
    // the server's message.
    fx.svc.set_reply(route.method, route.path, {c.status, c.status < 300 ? route.ok_body : R"({"message":"x"})"});
    EXPECT_EQ(fx.call(c.op, fx.svc.base_url()), c.expected) << c.op << " " << c.status;
  }
  // A success status whose body is not the record never gives a default record.
  for (auto& [op, route] : ROUTES) {
    // The status is the accepted 200 here, so only decoding can fail, and the text must be the
    // same for all six operations.
    fx.svc.set_reply(route.method, route.path, {200, "not json"});
    EXPECT_EQ(fx.call(op, fx.svc.base_url()), "Quorvik server error: error decoding response body") << op;
  }
}

TEST(HttpApiClient, RequestsCarryTheirPathsAuthorizationAndForm) {
  Fixture fx;
  for (auto& [op, route] : ROUTES) fx.svc.set_reply(route.method, route.path, {200, route.ok_body});
  for (auto& [op, route] : ROUTES) {
    // Without clearing, a call that sent nothing would be judged by the request of the operation
    // before it.
    fx.svc.clear_requests();
    ASSERT_EQ(fx.call(op, fx.svc.base_url()), "ok") << op;
    auto req = fx.svc.last_request();
    ASSERT_TRUE(req) << op;
    EXPECT_EQ(req->method, route.method) << op;
    EXPECT_EQ(req->target, route.path) << op;
    // Comparing the whole list catches a header sent twice as well as one that is missing or
    // altered.
    EXPECT_EQ(req->header_values("Authorization"), std::vector<std::string>{AUTH}) << op;
    EXPECT_FALSE(req->header("User-Agent")) << op;
    bool multipart = op == "classify" || op == "extract" || op == "bank";
    if (multipart) {
      // Asserted rather than expected, because the lines below index the first part.
      ASSERT_EQ(req->parts.size(), 1u) << op;
      EXPECT_EQ(req->parts[0].name, "file");
      EXPECT_EQ(req->parts[0].filename, "invoice 7.pdf");
      EXPECT_EQ(req->parts[0].content_type, "") << "no type guessed from the name";
      EXPECT_EQ(req->parts[0].content, "%PDF-1.4 test");
    } else {
      EXPECT_TRUE(req->parts.empty()) << op;
      EXPECT_EQ(req->body, "") << op;
      EXPECT_FALSE(req->header("Content-Type")) << op;
    }
  }
  // The document type given to upload_and_extract is not sent.
  fx.svc.clear_requests();
  (void)test::run(fx.client->upload_and_extract(fx.svc.base_url(), AUTH, fx.file, "bank_statement", {}));
  auto req = fx.svc.last_request();
  EXPECT_EQ(req->parts.size(), 1u);
  // A type sent as a form field would show up as a second part, and one sent in the query would
  // show up in the target.
  EXPECT_EQ(req->target.find("bank_statement"), std::string::npos);
}

TEST(HttpApiClient, BaseUrlTrailingSlashesAndOwnPath) {
  Fixture fx;
  fx.svc.set_reply("GET", "/health", {200, HEALTH_OK});
  fx.svc.set_reply("GET", "/tenant/a/health", {200, HEALTH_OK});
  // No slash, one slash and two slashes must all lead to the same target, with no empty segment
  // before "health".
  for (auto base : {fx.svc.base_url(), fx.svc.base_url() + "/", fx.svc.base_url() + "//"}) {
    fx.svc.clear_requests();
    EXPECT_EQ(fx.call("health", base), "ok") << base;
    EXPECT_EQ(fx.svc.last_request()->target, "/health") << base;
  }
  EXPECT_EQ(fx.call("health", fx.svc.base_url() + "/tenant/a/"), "ok");
  // The base's own path is kept and only its trailing slash goes: "/tenant/a/" plus the health
  // path gives "/tenant/a/health".
  EXPECT_EQ(fx.svc.last_request()->target, "/tenant/a/health");
}

TEST(HttpApiClient, FailuresBeforeAnyReply) {
  Fixture fx;
  fx.svc.set_reply("GET", "/health", {200, HEALTH_OK});
  // Only the prefix is checked, since the rest of the text comes from the transport and varies
  // with the cause.
  auto lost = [](const std::string& text) { return text.rfind("Quorvik connection lost: ", 0) == 0; };
  EXPECT_TRUE(lost(fx.call("health", ""))) << fx.call("health", "");
  EXPECT_TRUE(lost(fx.call("health", "ftp://127.0.0.1")));
  // Each value holds a control character that a header must not carry. The length 8 is given
  // explicitly because a string built from the bare literal would end before the NUL and lose the
  // very byte under test.
  for (const std::string& bad :
       std::vector<std::string>{"Bearer a\r\nX-Evil: 1", "Bearer a\nb", std::string("Bearer \0", 8), "Bearer \x1b"}) {
    EXPECT_TRUE(lost(fx.call("health", fx.svc.base_url(), bad))) << bad;
  }
  // The bad header values were used with a reachable address and a prepared reply, so a count of
  // zero means they were refused before sending.
  EXPECT_EQ(fx.svc.request_count(), 0u);

  // A file that is gone by the time it is sent: told as a local failure with the
  // operating system's text, nothing sent.
  fx.file = fx.dir / "deleted.pdf";
  for (auto op : {"classify", "extract", "bank"})
    EXPECT_EQ(fx.call(op, fx.svc.base_url()), "Could not read " + fx.file.string() + ": No such file or directory")
        << op;
  EXPECT_EQ(fx.svc.request_count(), 0u);
}

// Connecting and plain requests get 200 ms while uploads get 10 s, far enough apart that a reply
// delayed by 600 ms tells which limit an operation runs under.
TEST(HttpApiClient, TimeOutsGiveConnectionLost) {
  ApiTimeouts t{.connect = 200ms, .request = 200ms, .upload = 10s};
  Fixture fx(t);
  test::UnacceptingListener unaccepting;
  EXPECT_TRUE(fx.call("health", unaccepting.base_url()).starts_with("Quorvik connection lost: "));

  fx.svc.set_reply("GET", "/health", {.hang = true});
  EXPECT_TRUE(fx.call("health", fx.svc.base_url()).starts_with("Quorvik connection lost: "));

  // The uploads run under their own, longer limit.
  fx.svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {.body = EXTRACT_OK, .delay = 600ms});
  // Classify also sends a file, yet it runs under the short request limit: the same 600 ms delay
  // that extract survives must end it.
  fx.svc.set_reply("POST", "/api/v1/documents/classify", {.body = CLASSIFY_OK, .delay = 600ms});
  EXPECT_EQ(fx.call("extract", fx.svc.base_url()), "ok");
  EXPECT_TRUE(fx.call("classify", fx.svc.base_url()).starts_with("Quorvik connection lost: "));

  // Status arrived, body did not: a server error with the transport's text, not a lost connection.
  fx.svc.set_reply("GET", "/api/v1/entities", {.body = ENTITIES_OK, .body_stall = true});
  auto stalled = fx.call("entities", fx.svc.base_url());
  EXPECT_TRUE(stalled.starts_with("Quorvik server error: ")) << stalled;
  // A body cut off by the time limit must not read like one that arrived whole but could not be
  // decoded.
  EXPECT_NE(stalled, "Quorvik server error: error decoding response body");
  // An unread status is mapped without waiting for its body.
  fx.svc.set_reply("GET", "/api/v1/entities", {.status = 503, .body = ENTITIES_OK, .body_stall = true});
  // Had the client waited for the stalled body, the 200 ms limit would have ended the call and the
  // exact status text would not be certain.
  EXPECT_EQ(fx.call("entities", fx.svc.base_url()), "Quorvik server error: HTTP 503");
}

TEST(HttpApiClient, AutoPostRejectionMessages) {
  Fixture fx;
  const std::string path = "/api/v1/ap/invoices/inv-1/auto-post";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // A non-empty string under "message" is used as the reason. An empty message or an empty body
  // falls back to "auto-post declined". Any other body is quoted whole, as with a numeric message
  // or a JSON array. A byte that is not valid UTF-8 is replaced by U+FFFD, so the text stays
  // printable.
  const Case cases[] = {
      {409, R"({"message":"already posted"})", "Entry rejected: already posted"},
      {422, R"({"message":""})", "Entry rejected: auto-post declined"},
      {422, "", "Entry rejected: auto-post declined"},
      {409, "period closed", "Entry rejected: period closed"},
      {422, R"({"message":5})", R"(Entry rejected: {"message":5})"},
      {422, R"(["message"])", R"(Entry rejected: ["message"])"},
      {409, "bad \xff byte", "Entry rejected: bad \xEF\xBF\xBD byte"},
  };
  for (auto& c : cases) {
    fx.svc.set_reply("POST", path, {c.status, c.body});
    EXPECT_EQ(fx.call("autopost", fx.svc.base_url()), c.expected) << c.body;
  }
}

TEST(HttpApiClient, IdentifiersAreEscapedInPaths) {
  Fixture fx;
  // The slash in the id must not split the path into another segment, hence %2F in the route,
  // while the error message below shows the id as the caller gave it.
  fx.svc.set_reply("POST", "/api/v1/ap/invoices/a%2Fb/auto-post", {404});
  auto r = test::run(fx.client->auto_post_invoice(fx.svc.base_url(), AUTH, "a/b"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Quorvik server error: Invoice a/b not found");
  EXPECT_EQ(fx.svc.last_request()->target, "/api/v1/ap/invoices/a%2Fb/auto-post");

  // The space becomes %20, and the two UTF-8 bytes of the accented letter are escaped one by one.
  fx.svc.set_reply("POST", "/api/banking/accounts/acc%20%C3%A9/import-document", {201, POST_OK});
  EXPECT_TRUE(test::run(fx.client->import_bank_statement(fx.svc.base_url(), AUTH, "acc \xC3\xA9", fx.file, {})).ok());
}

TEST(HttpApiClient, ClassifyNotFoundWarnsOnce) {
  Fixture fx;
  fx.svc.set_reply("POST", "/api/v1/documents/classify", {404});
  // The capture has to exist before the call, as the warning is written while the call runs.
  test::LogCapture log;
  fx.call("classify", fx.svc.base_url());
  EXPECT_TRUE(log.contains("[warning] quorvik_desktop_lib::api_client: classify_document endpoint returned 404 "
                           "\u2014 endpoint not available, falling back to local classification"))
      << log.joined();
}

TEST(HttpApiClient, FileNameThatIsNotTextIsSentAsFile) {
  Fixture fx;
  // The byte 0xFF never occurs in valid UTF-8. The test needs a file system that accepts such a
  // name.
  fx.file = fx.dir.write("bad\xff.pdf", "x");
  fx.svc.set_reply("POST", "/api/v1/documents/classify", {200, CLASSIFY_OK});
  EXPECT_EQ(fx.call("classify", fx.svc.base_url()), "ok");
  // The upload still goes through, with the fixed name "file" in place of one that can't be
  // written as text.
  EXPECT_EQ(fx.svc.last_request()->parts.at(0).filename, "file");
}

TEST(EscapePathSegment, Bytes) {
  EXPECT_EQ(escape_path_segment(""), "");
  EXPECT_EQ(escape_path_segment("Ab-9_z"), "Ab-9_z");
  // The dot and the tilde are escaped too, although URLs allow them unescaped, so a standard
  // escaping routine would not give this result.
  EXPECT_EQ(escape_path_segment(". /%~"), "%2E%20%2F%25%7E");
  EXPECT_EQ(escape_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(escape_path_segment("\xE2\x82\xAC"), "%E2%82%AC");
}

// The form's one part carries its disposition and nothing else: no Content-Type of its
// own, whatever the file name suggests.
TEST(HttpApiClient, TheFilePartHasOnlyItsDisposition) {
  test::TempDir dir;
  test::RawHttpServer raw;
  raw.respond = [](const test::RawRequest&) { return test::RawHttpServer::ok(CLASSIFY_OK); };
  auto client = make_client();
  // Two names have extensions that suggest a type, and the third has quotes, which would end the
  // filename value early if they were sent as they are.
  for (const std::string name : {"invoice 7.pdf", "scan.png", "say \"hi\".pdf"}) {
    SCOPED_TRACE(name);
    auto file = dir.write(name, "%PDF-1.4 test");
    ASSERT_TRUE(test::run(client->classify_document(raw.base_url(), AUTH, file)).ok());
    const auto req = raw.requests().back();
    EXPECT_NE(req.head.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
    // The body: boundary line, the part's headers, a blank line, the content.
    const std::string& body = req.body;
    // Adding 2 steps over the line break that ends the boundary line; the part's headers then run
    // up to the first blank line.
    auto headers_start = body.find("\r\n") + 2;
    auto headers_end = body.find("\r\n\r\n", headers_start);
    ASSERT_NE(headers_end, std::string::npos);
    std::string escaped = name;
    // The loop ends because the replacement contains no quote: say "hi".pdf becomes say
    // %22hi%22.pdf after two rounds.
    for (size_t at; (at = escaped.find('"')) != std::string::npos;) escaped.replace(at, 1, "%22");
    // The header block is compared as a whole, so one extra header line in the part would fail the
    // test.
    EXPECT_EQ(body.substr(headers_start, headers_end - headers_start),
              "Content-Disposition: form-data; name=\"file\"; filename=\"" + escaped + "\"");
    // The content starts 4 bytes on, after the two line breaks, and is 13 bytes long. The closing
    // boundary follows it, so only that stretch is compared.
    EXPECT_EQ(body.compare(headers_end + 4, 13, "%PDF-1.4 test"), 0);
  }
}

TEST(HttpApiClient, UploadsReportTheDigestOfTheBytesSent) {
  Fixture fx;
  fx.svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {200, EXTRACT_OK});
  fx.svc.set_reply("POST", "/api/banking/accounts/ba-1/import-document", {201, POST_OK});
  // Computed from the literal the fixture wrote to the file, independently of the client's reading
  // of it.
  const std::string digest = sha256_hex("%PDF-1.4 test");
  auto extracted = test::run(fx.client->upload_and_extract(fx.svc.base_url(), AUTH, fx.file, "ap_invoice", {}));
  ASSERT_TRUE(extracted.ok()) << extracted.error().text();
  EXPECT_EQ(extracted->sent_sha256, digest);
  EXPECT_EQ(extracted->reply.ap_invoice_id, "inv-1");
  auto imported = test::run(fx.client->import_bank_statement(fx.svc.base_url(), AUTH, "ba-1", fx.file, {}));
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->sent_sha256, digest);
  EXPECT_EQ(imported->reply.entry_id, "je-1");
}

// Each call is one request, also when the connection it would reuse is reset under it.
TEST(HttpApiClient, EveryPostIsOneRequestOnAResetConnection) {
  // One blocking thread: the warm-up and the call share its connection pool. A runtime of
  // the test's own stops its threads in order when it goes, which a pool alone would not.
  Runtime rt(1, 1);
  auto client = *HttpApiClient::create(rt.network_pool());
  // Tasks are driven on this test's own runtime; for the same reason the operations are spelled
  // out below instead of going through Fixture::call.
  auto run = [&rt](auto task) { return rt.block_on(std::move(task)); };
  test::TempDir dir;
  auto file = dir.write("invoice.pdf", "%PDF-1.4 test");
  for (const std::string op : {"classify", "extract", "autopost", "bank"}) {
    SCOPED_TRACE(op);
    test::RawHttpServer raw;
    // The GET is answered normally so that its connection can be kept, and the POST that follows
    // is met with a reset.
    raw.respond = [](const test::RawRequest& r) {
      return r.method == "GET" ? test::RawHttpServer::ok(HEALTH_OK) : test::RawHttpServer::RESET;
    };
    const std::string base = raw.base_url();
    ASSERT_TRUE(run(client->health_check(base, AUTH)).ok());
    std::string text;
    if (op == "classify") text = outcome(run(client->classify_document(base, AUTH, file)));
    if (op == "extract") text = outcome(run(client->upload_and_extract(base, AUTH, file, "ap_invoice", {})));
    if (op == "autopost") text = outcome(run(client->auto_post_invoice(base, AUTH, "inv-1")));
    if (op == "bank") text = outcome(run(client->import_bank_statement(base, AUTH, "ba-1", file, {})));
    EXPECT_TRUE(text.starts_with("Quorvik connection lost: ")) << text;
    auto got = raw.requests();
    // One warm-up GET and one POST. A silent retry would add a third request and could post the
    // same invoice or statement twice.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, "POST");
  }
}

TEST(HttpApiClient, AReplyAboveTheCapIsRefused) {
  Fixture fx;
  // A valid record padded to exactly the cap is read; one byte more is refused unread.
  std::string fits = HEALTH_OK + std::string(MAX_SERVICE_REPLY_BYTES - HEALTH_OK.size(), ' ');
  fx.svc.set_reply("GET", "/health", {200, fits});
  EXPECT_EQ(fx.call("health", fx.svc.base_url()), "ok");
  fx.svc.set_reply("GET", "/health", {200, fits + " "});
  EXPECT_EQ(fx.call("health", fx.svc.base_url()),
            "Quorvik server error: the reply is larger than the limit of 16 MiB");
  // The body is a health record, not an extraction reply, yet the error speaks of size: the limit
  // is applied before decoding, and to uploads as well.
  fx.svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {200, fits + " "});
  EXPECT_EQ(fx.call("extract", fx.svc.base_url()),
            "Quorvik server error: the reply is larger than the limit of 16 MiB");
}

TEST(HttpApiClient, AStopEndsAnUploadInFlight) {
  // Declared before the client, which holds a callback referring to it, so the flag outlives the
  // client.
  std::atomic<bool> stopping{false};
  auto client = *HttpApiClient::create(test::test_runtime().network_pool(), {},
                                       [&stopping] { return stopping.load(); });
  test::TempDir dir;
  auto file = dir.write("invoice.pdf", "%PDF-1.4 test");
  test::FakeService svc;
  // The server never answers, so the upload can't finish by itself before the stop.
  svc.set_reply("POST", "/api/v1/ap/invoices/upload-and-extract", {.hang = true});
  // The async policy forces a separate thread. A deferred task would not start until get(), and
  // the wait for the first request below would never end.
  auto done = std::async(std::launch::async, [&] {
    return outcome(test::run(client->upload_and_extract(svc.base_url(), AUTH, file, "ap_invoice", {})));
  });
  while (svc.request_count() == 0) std::this_thread::sleep_for(5ms);
  // Set only once the request has reached the server, so the stop meets a running transfer and not
  // a call that has yet to begin.
  stopping = true;
  // The full text is compared, because a timeout would share the "connection lost" prefix.
  EXPECT_EQ(done.get(), "Quorvik connection lost: transfer stopped: the agent is shutting down");
}
