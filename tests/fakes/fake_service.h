#pragma once
// A fake of the cloud service for tests: a real HTTP server on 127.0.0.1 at an ephemeral
// port (cpp-httplib), answering every method and path with a scripted reply and recording
// every request it received.
//
//   test::FakeService svc;                          // listening once constructed
//   svc.set_reply("GET", "/health", {200, R"({"status":"ok",...})"});
//   svc.queue_reply("POST", "/api/v1/documents/classify", {503});  // once, then the sticky one
//   ... client calls svc.base_url() + "/health" ...
//   auto r = svc.last_request();                    // method, target, headers, body, parts
//
// Routes match the method exactly and the path as sent on the wire (still percent-encoded,
// without the query), so a test can check that "a/b" went out as "a%2Fb". A route without a
// script answers 404 with an empty body.
//
// Requests are recorded as they truly arrived: `requests()` holds those whose body came
// whole (what a real service would act on), `cut_requests()` those whose body broke off
// (the client stopped, was killed or lost its connection mid-body), and
// `uploads_by_digest()` counts the whole ones per file content, the documents the
// service would have made. The server has room for many requests at once (a thread for
// each up to SERVER_THREADS, and the system's largest listen backlog), so 64 held
// uploads neither wait unseen for a thread nor lose their SYNs to a full accept queue.
//
// Replies can wait before answering (`delay`), never answer until the fake is destroyed or
// `release_hung()` is called (`hang`), or send the status and half the body and then stall
// (`body_stall`), for time-out tests, or hang up after half the body (`body_cut`). The destructor releases every waiting handler first, so
// a test never waits for a stalled reply to run out.
//
// `UnacceptingListener` is a port on 127.0.0.1 whose accept queue is full: a connection
// attempt to it is never completed, for connect time-out tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quorvik::test {

struct FakeReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // extra reply headers
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool hang = false;                   // never answer (until released)
  bool body_stall = false;             // send status, headers and half the body, then stall
  bool body_cut = false;               // send status, headers and half the body, then hang up
};

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoding kept
  std::string path;    // target without the query, still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // as received, grouped by name
  std::string body;    // raw body (empty for multipart forms: see parts)
  std::vector<RecordedPart> parts;

  // Values of every header of that name (case-insensitive), in the order received.
  std::vector<std::string> header_values(const std::string& name) const;
  // The first value, or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  // The first part of that name, or nullopt.
  std::optional<RecordedPart> part(const std::string& name) const;
};

class FakeService {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeService();   // starts listening on 127.0.0.1 at an ephemeral port
  ~FakeService();  // releases hung handlers and stops
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The reply for every request to this route from now on.
  void set_reply(const std::string& method, const std::string& path, FakeReply reply);
  // A one-time reply, used before the sticky one; several queue up in order.
  void queue_reply(const std::string& method, const std::string& path, FakeReply reply);
  // A reply computed per request (takes precedence over set_reply, not over queue_reply).
  void set_handler(const std::string& method, const std::string& path, Handler handler);
  // The reply for routes that have no script (404 with an empty body unless set).
  void set_default_reply(FakeReply reply);

  // Requests served at once; more wait for a thread.
  static constexpr size_t SERVER_THREADS = 160;

  // Every request whose body arrived whole, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Requests whose head arrived but whose body broke off, with the parts begun (a part's
  // content as far as the multipart reader had passed it on); never answered.
  std::vector<RecordedRequest> cut_requests() const;
  // Whole requests to `path`, counted per SHA-256 (lower-case hex) of their part `part`.
  std::map<std::string, int> uploads_by_digest(const std::string& path, const std::string& part = "file") const;
  std::optional<RecordedRequest> last_request() const;
  void clear_requests();

  // Lets every hung or stalled handler finish now.
  void release_hung();

 private:
  struct Route {
    std::deque<FakeReply> queued;
    std::optional<FakeReply> sticky;
    Handler handler;
  };
  FakeReply reply_for(const RecordedRequest& req);
  void wait_released(std::chrono::milliseconds max);  // max 0 = until released

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  FakeReply default_reply_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> cut_;
};

class UnacceptingListener {
 public:
  UnacceptingListener();
  ~UnacceptingListener();
  UnacceptingListener(const UnacceptingListener&) = delete;
  UnacceptingListener& operator=(const UnacceptingListener&) = delete;
  int port() const { return port_; }
  std::string base_url() const;

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace quorvik::test
