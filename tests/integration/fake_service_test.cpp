// The fake service is what the crash run and the failure-mode tests take as the truth of
// what the service received, so its records are checked here against real requests.

#include "fakes/fake_service.h"
#include "platform/http_client.h"
#include "util/encoding.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace quorvik;
using namespace std::chrono_literals;

namespace {

const std::string UP = "/api/v1/up";

HttpResult upload(const test::FakeService& svc, const std::string& content) {
  HttpRequest req{.method = "POST", .url = svc.base_url() + UP, .timeout = 20s};
  req.parts.push_back({.name = "meta", .data = "{}"});
  req.parts.push_back({.name = "file", .file_name = "doc.pdf", .data = content});
  return http_request(req);
}

// Sends `bytes` on a new connection to the fake and hangs up.
void send_and_hang_up(const test::FakeService& svc, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(svc.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

TEST(FakeService, CountsWholeUploadsPerDigestAndKeepsCutBodiesApart) {
  test::FakeService svc;
  svc.set_reply("POST", UP, {200, "{}"});
  for (const char* content : {"%PDF one", "%PDF one", "%PDF two"}) ASSERT_TRUE(upload(svc, content).ok());

  // A client killed while its body was on the way: the head and a part's first bytes.
  const std::string boundary = "b0undary";
  const std::string begun = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.pdf\"\r\n\r\n%PDF thr";
  send_and_hang_up(svc, "POST " + UP + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                            boundary + "\r\nContent-Length: 1000\r\n\r\n" + begun);
  ASSERT_TRUE(eventually([&] { return svc.cut_requests().size() == 1; }));

  const auto drafts = svc.uploads_by_digest(UP);
  EXPECT_EQ(drafts, (std::map<std::string, int>{{sha256_hex("%PDF one"), 2}, {sha256_hex("%PDF two"), 1}}));
  EXPECT_EQ(svc.request_count(), 3u) << "a cut body is no request received";
  const auto cut = svc.cut_requests().front();
  EXPECT_EQ(cut.path, UP);
  ASSERT_TRUE(cut.part("file"));
  EXPECT_EQ(cut.part("file")->filename, "x.pdf");
  // Parts keep the order they were sent in.
  const auto whole = svc.requests().front();
  ASSERT_EQ(whole.parts.size(), 2u);
  EXPECT_EQ(whole.parts[0].name, "meta");
  EXPECT_EQ(whole.parts[1].name, "file");
}

// A client with 64 uploads on their way must find all of them at the service while the
// service holds them, not 8 served and the rest waiting unseen.
TEST(FakeService, SixtyFourHeldUploadsAreAllReceivedAtOnce) {
  test::FakeService svc;
  svc.set_reply("POST", UP, {.status = 200, .body = "{}", .hang = true});
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < 64; ++i)
    calls.push_back(std::async(std::launch::async, [&svc, i] { return upload(svc, "%PDF " + std::to_string(i)); }));
  EXPECT_TRUE(eventually([&] { return svc.request_count() == 64; }, 10s)) << svc.request_count() << " received";
  svc.release_hung();
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(svc.uploads_by_digest(UP).size(), 64u);
}
