/*
 * Drives http_request against servers on the loopback interface and checks both ends of each
 * exchange: the Result the caller gets and the requests the server recorded. FakeService answers
 * from replies registered per method and path, while RawHttpServer lets a test reset connections,
 * hold bodies and tell one connection from another. Failures are compared by error kind, by the
 * HTTP status if one had arrived, and in the upload tests by how much of the request was
 * delivered. Tests that must act during a transfer run http_request through std::async, wait for
 * the server to report progress, then change the file or raise the stop flag. Request counts are
 * read after the call returns, so that a silent resend would show up.
 */
#include "fakes/fake_service.h"
#include "fakes/raw_http_server.h"
#include "platform/http_client.h"
#include "support/test_support.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

// A port on 127.0.0.1 that refuses connections: bound but never listening, and held
// while the test runs, so that no other test's server can be given it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroing the address leaves sin_port at 0, which makes bind pick a free port. The number is
    // therefore unknown until getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address, so it has to be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The port is stored in network byte order. Port 8080 is 0x1F90, and a little-endian machine
    // reading the raw field would see 0x901F, which is 36895.
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // The object owns its descriptor. A copy would close the same number twice, and the second close
  // could hit a descriptor opened elsewhere in the meantime.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
  test::FakeService svc;
  // The reply is registered under the bare path, while the request below adds a query. Getting the
  // 201 back shows that the service matches without the query.
  svc.set_reply("PUT", "/x/y", {201, "hello", "text/plain", {{"X-Reply", "1"}}});
  HttpRequest req;
  req.method = "PUT";
  req.url = svc.base_url() + "/x/y?q=1";
  req.headers = {{"Authorization", "Bearer k"}};
  req.body = "payload";
  auto r = http_request(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  // The service sends X-Reply and the test asks for x-reply, so the lookup must ignore case, as
  // HTTP header names do.
  EXPECT_EQ(r->header("x-reply"), "1");
  auto got = svc.last_request();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "PUT");
  EXPECT_EQ(got->target, "/x/y?q=1");
  EXPECT_EQ(got->body, "payload");
  EXPECT_EQ(got->header("Authorization"), "Bearer k");
  // libcurl can add "Expect: 100-continue" by itself and then hold the body back until the server
  // answers or a delay runs out. The client must suppress that header.
  EXPECT_FALSE(got->header("Expect"));
}

TEST(HttpClient, PostWithoutBodyCarriesNoContentType) {
  test::FakeService svc;
  svc.set_reply("POST", "/p", {200, "{}"});
  auto r = http_request({.method = "POST", .url = svc.base_url() + "/p"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto got = svc.last_request();
  // libcurl labels a POST as application/x-www-form-urlencoded unless told otherwise, so the
  // header is absent only if the client removes it.
  EXPECT_FALSE(got->header("Content-Type"));
  EXPECT_EQ(got->body, "");
}

TEST(HttpClient, SendsMultipartPartsFromMemoryAndFromFile) {
  test::TempDir dir;
  // The content begins with a NUL byte. Without the explicit length the string would end there and
  // the file would be empty, so the test would prove nothing about binary data.
  auto file = dir.write("scan 1.bin", std::string("\x00\x01binary\xff", 9));
  test::FakeService svc;
  svc.set_reply("POST", "/up", {200, "ok"});
  HttpRequest req{.method = "POST", .url = svc.base_url() + "/up"};
  req.parts.push_back({.name = "meta", .content_type = "application/json", .data = R"({"a":1})"});
  req.parts.push_back({.name = "file", .file_name = "scan 1.bin", .file_path = file});
  auto r = http_request(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto got = svc.last_request();
  ASSERT_EQ(got->parts.size(), 2u);
  auto meta = got->part("meta"), f = got->part("file");
  ASSERT_TRUE(meta && f);
  EXPECT_EQ(meta->content, R"({"a":1})");
  EXPECT_EQ(meta->content_type, "application/json");
  // A part given as data without a file_name must not gain a filename, since servers commonly take
  // a part with one for an uploaded file.
  EXPECT_EQ(meta->filename, "");
  EXPECT_EQ(f->filename, "scan 1.bin");
  EXPECT_EQ(f->content, std::string("\x00\x01binary\xff", 9));

  // Replaces both earlier parts, so the missing file is the sole reason this request can fail. The
  // expected message is the system's text for ENOENT.
  req.parts = {{.name = "file", .file_path = dir / "missing.pdf"}};
  auto missing = http_request(req);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, HttpErrorKind::LocalFile);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // Still the one upload from above: the missing file was noticed before a request reached the
  // service.
  EXPECT_EQ(svc.request_count(), 1u);
}

TEST(HttpClient, RefusesUnsafeRequestsBeforeSending) {
  test::TempDir dir;
  auto local = dir.write("secret.txt", "s");
  test::FakeService svc;
  const std::string base = svc.base_url();
  struct Case {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The first four cases have a bad URL and no headers. The rest use a working URL, so the header
  // alone can cause the refusal: CR LF, a bare LF, an embedded NUL, two other control characters,
  // and a space in the name. The NUL case passes its length, 10, because the string would
  // otherwise end after "Bearer a" and be legal.
  std::vector<Case> cases = {
      {"file://" + local.string(), {}},
      {"ftp://127.0.0.1:1/x", {}},
      {"", {}},
      {"/health", {}},
      {base + "/h", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}},
      {base + "/h", {{"Authorization", "Bearer a\nb"}}},
      {base + "/h", {{"Authorization", std::string("Bearer a\0b", 10)}}},
      {base + "/h", {{"Authorization", "Bearer \x01"}}},
      {base + "/h", {{"Authorization", "Bearer \x7f"}}},
      {base + "/h", {{"Bad Name", "v"}}},
  };
  for (auto& c : cases) {
    auto r = http_request({.url = c.url, .headers = c.headers});
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest) << c.url << ": " << r.error().message;
    EXPECT_FALSE(r.error().status);
  }
  // Six of the cases point at this service, so a count of 0 shows that the check runs ahead of
  // sending and not on the reply.
  EXPECT_EQ(svc.request_count(), 0u);
  // A tab is a legal header character.
  EXPECT_TRUE(http_request({.url = base + "/h", .headers = {{"X-T", "a\tb"}}}).ok());
}

TEST(HttpClient, DoesNotFollowRedirects) {
  test::FakeService svc;
  svc.set_reply("GET", "/from", {302, "", "text/plain", {{"Location", "/to"}}});
  // A target that answers makes a followed redirect visible: the status would be 200 and the count
  // 2.
  svc.set_reply("GET", "/to", {200, "followed"});
  auto r = http_request({.url = svc.base_url() + "/from", .headers = {{"Authorization", "k"}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(svc.request_count(), 1u);
}

TEST(HttpClient, TellsConnectFailuresAndTimeOutsApart) {
  RefusingPort closed;
  auto refused = http_request({.url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Connect);
  EXPECT_FALSE(refused.error().message.empty());

  test::UnacceptingListener unaccepting;
  // Only the connect limit is shortened here. The result is Timeout, not Connect, because the peer
  // stays silent where the closed port above refuses outright.
  auto connect_to = http_request({.url = unaccepting.base_url() + "/", .connect_timeout = 200ms});
  ASSERT_FALSE(connect_to.ok());
  EXPECT_EQ(connect_to.error().kind, HttpErrorKind::Timeout) << connect_to.error().message;

  test::FakeService svc;
  svc.set_reply("GET", "/hang", {.hang = true});
  // Here the connection succeeds and the request is taken, so it is the limit on the whole
  // exchange that runs out. No status line has arrived, hence no status in the error.
  auto overall = http_request({.url = svc.base_url() + "/hang", .timeout = 200ms});
  ASSERT_FALSE(overall.ok());
  EXPECT_EQ(overall.error().kind, HttpErrorKind::Timeout);
  EXPECT_FALSE(overall.error().status);
}

TEST(HttpClient, AFailureAfterTheStatusKeepsTheStatus) {
  test::FakeService svc;
  // The status line arrives but the 64-byte body does not complete, which puts the failure between
  // the status and the end of the reply.
  svc.set_reply("GET", "/stall", {.status = 200, .body = std::string(64, 'x'), .body_stall = true});
  // Long enough for the status line to arrive on a loaded sanitizer build: the time-out
  // must fall in the stalled body.
  auto r = http_request({.url = svc.base_url() + "/stall", .timeout = 2s});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(r.error().status, 200);

  // A body that is not wanted is not waited for.
  HttpRequest skip{.url = svc.base_url() + "/stall", .timeout = 10s};
  // The predicate is given the status and answers false for 200, so the call returns with the
  // status alone. Had it waited for the stalled body, it would have failed after 10 seconds.
  skip.want_body = [](long status) { return status != 200; };
  auto s = http_request(skip);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->status, 200);
  // body_read is what separates a skipped body from one that was empty, as body is "" in both
  // cases.
  EXPECT_FALSE(s->body_read);
  EXPECT_EQ(s->body, "");
}

TEST(HttpClient, CapsTheReplyBody) {
  test::FakeService svc;
  svc.set_reply("GET", "/big", {200, std::string(10000, 'b')});
  auto r = http_request({.url = svc.base_url() + "/big", .max_response_bytes = 1000});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::TooLarge);
  EXPECT_EQ(r.error().status, 200);
  // The limit is inclusive: a body of exactly 10000 bytes passes a limit of 10000.
  auto fits = http_request({.url = svc.base_url() + "/big", .max_response_bytes = 10000});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 10000u);
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(400), "Bad Request");
  // 599 has no assigned phrase, so callers get a placeholder text and not an empty string.
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

// A reused connection that the server resets after reading the request whole: libcurl
// would send the request again on a new connection. Every method but GET and HEAD goes out
// once, on a connection of its own, and its failure is reported.
TEST(HttpClient, ARequestIsSentOnceWhenItsConnectionIsReset) {
  test::TempDir dir;
  auto file = dir.write("scan.pdf", "%PDF-1.4");
  struct Case {
    const char* name;
    HttpRequest request;
  };
  std::vector<Case> cases = {
      {"POST without a body", {.method = "POST"}},
      {"POST with a body", {.method = "POST", .body = R"({"code":"c"})"}},
      {"POST with a file part", {.method = "POST", .parts = {{.name = "file", .file_name = "scan.pdf", .file_path = file}}}},
      {"PATCH", {.method = "PATCH", .body = "x"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawHttpServer raw;
    raw.respond = [](const test::RawRequest& r) {
      return r.method == "GET" ? test::RawHttpServer::ok("{}") : test::RawHttpServer::RESET;
    };
    // Two GETs leave a connection open and show that GETs still share it.
    ASSERT_TRUE(http_request({.url = raw.base_url() + "/warm"}).ok());
    ASSERT_TRUE(http_request({.url = raw.base_url() + "/warm"}).ok());
    // The URL is filled in here because each case has a server of its own, with a base URL not
    // known when the table is built.
    c.request.url = raw.base_url() + "/call";
    auto r = http_request(c.request);
    ASSERT_FALSE(r.ok());
    // The kind is Transport and not Connect, since the connection was made and the request read
    // before the reset.
    EXPECT_EQ(r.error().kind, HttpErrorKind::Transport) << r.error().message;
    EXPECT_FALSE(r.error().status);
    auto got = raw.requests();
    // Two GETs and one call. A resend by libcurl would make it four.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].connection, got[1].connection);
    EXPECT_EQ(got[2].method, c.request.method);
    // The idle connection left by the GETs was there to reuse, so a different number shows the
    // call opened its own.
    EXPECT_NE(got[2].connection, got[0].connection);
  }
}

TEST(HttpClient, FilePartIsStreamedWithTheDigestOfWhatWasSent) {
  test::TempDir dir;
  // 8 << 20 is 8388608 bytes, or 8 MiB.
  const std::string content(8u << 20, 'q');
  auto file = dir.write("big.bin", content);
  test::RawHttpServer raw;
  HttpRequest req{.method = "POST", .url = raw.base_url() + "/up"};
  req.parts.push_back({.name = "file", .file_name = "big.bin", .file_path = file});
  auto r = http_request(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The digest covers the file's bytes alone, without the multipart boundaries and part headers
  // around them. For the same reason the body is searched for the content below and not compared
  // with it.
  EXPECT_EQ(r->file_sha256, sha256_hex(content));
  ASSERT_EQ(raw.requests().size(), 1u);
  EXPECT_NE(raw.requests()[0].body.find(content), std::string::npos);

  // Without a file part there is no digest.
  auto plain = http_request({.method = "POST", .url = raw.base_url() + "/up", .body = "x"});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->file_sha256);
}

// The server holds the body after the head, so the file changes while it is being sent.
TEST(HttpClient, AFileThatChangesWhileSentIsSentAsItsOpeningSizeOrNotAtAll) {
  constexpr size_t BIG = 64u << 20;  // beyond what the socket buffers take meanwhile
  const std::string content(BIG, 'o');
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool sent;
  };
  const Case cases[] = {
      {"grown: only the bytes it had when opened go out",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "appended"; }, true},
      {"truncated: the request ends", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 10); },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir.write("doc.pdf", content);
    test::RawHttpServer raw;
    raw.hold_bodies = true;
    HttpRequest req{.method = "POST", .url = raw.base_url() + "/up"};
    req.parts.push_back({.name = "file", .file_name = "doc.pdf", .file_path = file});
    // http_request blocks, so it runs on another thread while this one changes the file. The
    // lambda uses req by reference, and done.get() below ends that use before req goes out of
    // scope.
    auto done = std::async(std::launch::async, [&] { return http_request(req); });
    // Once the head has arrived, the file has been opened and its size settled. Changing it
    // earlier would just upload the changed file as it stood.
    raw.wait_for_heads(1);
    c.change(file);
    raw.release();
    auto r = done.get();
    if (c.sent) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // The digest matches the original content, so the appended bytes were neither sent nor
      // hashed.
      EXPECT_EQ(r->file_sha256, sha256_hex(content));
      ASSERT_EQ(raw.requests().size(), 1u);
      EXPECT_EQ(raw.requests()[0].body.find("appended"), std::string::npos);
    } else {
      // The head has already promised a body of the opening size, and with 10 bytes left in the
      // file that cannot be kept. Ending the request leaves the server with an incomplete one in
      // place of a padded one.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, HttpErrorKind::LocalFile);
      EXPECT_EQ(r.error().message, "the file got shorter while it was being sent");
      EXPECT_TRUE(raw.requests().empty()) << "the server never got a whole request";
    }
  }
}

TEST(HttpClient, AStopEndsATransferInFlightAndSendsNothingNew) {
  test::FakeService svc;
  svc.set_reply("POST", "/hang", {.hang = true});
  // Atomic because this thread sets the flag while the transfer's side reads it through
  // stop_requested.
  std::atomic<bool> stop{false};
  HttpRequest req{.method = "POST", .url = svc.base_url() + "/hang", .body = "x", .timeout = 600s};
  req.stop_requested = [&stop] { return stop.load(); };
  auto done = std::async(std::launch::async, [&] { return http_request(req); });
  while (svc.request_count() == 0) std::this_thread::sleep_for(5ms);
  stop = true;
  auto r = done.get();  // long before the time-out: the test would hang otherwise
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Aborted) << r.error().message;
  EXPECT_FALSE(r.error().status);

  // The flag is still set, so the same request is now refused up front: the kind is again Aborted
  // and the service's count stays at 1.
  auto later = http_request(req);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind, HttpErrorKind::Aborted);
  EXPECT_EQ(svc.request_count(), 1u);
}

// An upload we end ourselves while the socket still queues its body: the service that
// stopped reading after the head reads on once we have let go, and must find a reset in
// place of the rest, or it would hold a whole request we counted as cut short.
TEST(HttpClient, AnUploadWeEndSendsNothingMoreOfItsBody) {
  constexpr size_t DOCUMENT = 256u << 10;  // the socket takes it all; the service's buffer a few KiB
  test::TempDir dir;
  auto file = dir.write("doc.pdf", std::string(DOCUMENT, 'd'));
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool stop;  // Quit once the service holds the body
    HttpErrorKind kind;
  };
  // Both ways of ending an upload from our side. The 600 s limit keeps the time-out out of the
  // Quit case, and in the other case the flag stays false so that the time-out is the cause.
  const Case cases[] = {
      {"Quit", 600s, true, HttpErrorKind::Aborted},
      {"the upload's own time-out", 1000ms, false, HttpErrorKind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawHttpServer raw;
    // Keeps the server's side small, so most of the 256 KiB waits in the client's socket. That
    // queued remainder is what must be dropped when the upload ends.
    raw.limit_receive_window();
    raw.hold_bodies = true;
    std::atomic<bool> stop{false};
    HttpRequest req{.method = "POST", .url = raw.base_url() + "/up", .timeout = c.timeout};
    req.parts.push_back({.name = "file", .file_name = "doc.pdf", .file_path = file});
    req.stop_requested = [&stop] { return stop.load(); };
    auto done = std::async(std::launch::async, [&] { return http_request(req); });
    raw.wait_for_heads(1);
    if (c.stop) {
      // The stop has to come after the client's socket has taken the whole request. Earlier, the
      // client would still hold unsent bytes itself, and the test would miss the case where the
      // system could go on sending them.
      ASSERT_TRUE(raw.wait_until_handed_to_socket(0)) << "the client's socket never took the whole request";
      stop = true;
      wake_http_transfers();
    }
    auto r = done.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // Handing the bytes to the local socket does not count as delivery. The peer had not
    // acknowledged them all, so the result is CutShort.
    EXPECT_EQ(r.error().delivery, HttpDelivery::CutShort) << r.error().message;

    raw.release();
    // The recorded requests are final only after the connection has ended. Checked sooner, a body
    // still being read could become whole unnoticed.
    raw.wait_for_connections_ended(1);
    for (const auto& got : raw.requests()) EXPECT_FALSE(test::RawHttpServer::is_whole(got)) << got.body.size();
  }
}

// Every failure tells how much of the request the peer acknowledged, the request is
// announced to before_send once it holds its connection, just before its first byte, and
// to on_delivered once the peer holds every byte, before the reply is awaited.
TEST(HttpClient, AFailureTellsHowMuchOfTheRequestWentOut) {
  constexpr size_t BIG = 64u << 20;  // beyond what the socket buffers take while the server holds it
  test::TempDir dir;
  auto small = dir.write("small.pdf", "%PDF-1.4 small");
  auto big = dir.write("big.pdf", std::string(BIG, 'b'));
  RefusingPort refusing;
  // One row per point at which a request can fail. The rows are filled by position, so the order
  // of the members matters.
  struct Case {
    const char* name;
    std::function<std::string()> serve;  // sets the server up, gives its base URL
    std::filesystem::path file;
    std::function<bool()> before_send;   // unset: every request may go
    bool stop_at_once = false;           // stop_requested answers true from the start
    bool stop_later = false;             // ... from 300 ms after the start
    HttpDelivery delivery;
    HttpErrorKind kind;
    bool announced;                      // before_send was called
    int delivered = 0;                   // on_delivered was called: 1 yes, 0 no, -1 either (a race)
  };
  // These servers are shared by several rows, so their counts add up over the loop. The total
  // checked at the end relies on that.
  test::FakeService hanging, cutting;
  hanging.set_reply("POST", "/up", {.hang = true});
  cutting.set_reply("POST", "/up", {.status = 200, .body = R"({"documentId":"d1","more":"xxxxxxxx"})", .body_cut = true});
  test::RawHttpServer resetting, reset_mid_body, not_reading;
  resetting.respond = [](const test::RawRequest&) { return test::RawHttpServer::RESET; };
  // Reset after 1 MiB of a 64 MiB body, so the failure falls well inside the upload.
  reset_mid_body.reset_after_body_bytes = 1u << 20;
  not_reading.hold_bodies = true;
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(refusing.port());
  const Case cases[] = {
      {"connection refused", [&] { return refused_url; }, small, nullptr, false, false, HttpDelivery::NotSent,
       HttpErrorKind::Connect, false},
      {"withdrawn by before_send", [&] { return hanging.base_url(); }, small, [] { return false; }, false, false,
       HttpDelivery::NotSent, HttpErrorKind::Aborted, true},
      {"stopped before sending", [&] { return hanging.base_url(); }, small, nullptr, true, false,
       HttpDelivery::NotSent, HttpErrorKind::Aborted, false},
      {"reset while the body is sent", [&] { return reset_mid_body.base_url(); }, big, nullptr, false, false,
       HttpDelivery::CutShort, HttpErrorKind::Transport, true},
      {"time-out while the body is not read", [&] { return not_reading.base_url(); }, big, nullptr, false, false,
       HttpDelivery::CutShort, HttpErrorKind::Timeout, true},
      {"reset after the whole request", [&] { return resetting.base_url(); }, small, nullptr, false, false,
       HttpDelivery::Delivered, HttpErrorKind::Transport, true, -1},
      {"reply never comes", [&] { return hanging.base_url(); }, small, nullptr, false, false,
       HttpDelivery::Delivered, HttpErrorKind::Timeout, true, 1},
      {"stopped while the reply is awaited", [&] { return hanging.base_url(); }, small, nullptr, false, true,
       HttpDelivery::Delivered, HttpErrorKind::Aborted, true, 1},
      // A reply that comes within the transfer's first look needs no "delivered" call.
      {"200 whose body is cut", [&] { return cutting.base_url(); }, small, nullptr, false, false,
       HttpDelivery::Delivered, HttpErrorKind::Transport, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int announced = 0, delivered = 0;
    const auto start = std::chrono::steady_clock::now();
    // The 1500 ms limit ends the two Timeout rows and leaves room for the stop at 300 ms to take
    // effect first in the row that uses it.
    HttpRequest req{.method = "POST", .url = c.serve() + "/up", .timeout = 1500ms};
    req.parts.push_back({.name = "file", .file_name = "doc.pdf", .file_path = c.file});
    req.before_send = [&] {
      ++announced;
      // An unset std::function converts to false and throws if called, so rows without a hook
      // answer true and let the request go.
      return c.before_send ? c.before_send() : true;
    };
    req.on_delivered = [&] { ++delivered; };
    // Nothing calls wake_http_transfers here, so the transfer must keep asking by itself for the
    // later stop to be seen before the time-out.
    req.stop_requested = [&] {
      return c.stop_at_once || (c.stop_later && std::chrono::steady_clock::now() - start > 300ms);
    };
    auto r = http_request(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().delivery, c.delivery) << r.error().message;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(announced, c.announced ? 1 : 0);
    // Rows marked -1 race the failure against the notice, so either outcome is accepted. The check
    // below still limits them to one call.
    if (c.delivered >= 0) {
      EXPECT_EQ(delivered, c.delivered);
    }
    EXPECT_LE(delivered, 1);
  }
  // Four rows use this server. The two that wait for its reply are counted, while the withdrawn
  // one and the one stopped at once are not.
  EXPECT_EQ(hanging.request_count(), 2u) << "neither the withdrawn nor the stopped request reached the service";
  not_reading.release();
}
