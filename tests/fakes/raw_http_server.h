#pragma once
// A bare HTTP/1.1 server on 127.0.0.1 (ephemeral port) for what the fake service cannot
// show: the exact bytes of every request, connections kept open between requests, a
// connection reset in place of a reply, and a server that stops reading a request body.
//
//   test::RawHttpServer raw;
//   raw.respond = [](const test::RawRequest& r) {
//     return r.method == "GET" ? test::RawHttpServer::ok("{}") : test::RawHttpServer::RESET;
//   };
//   ... client calls raw.base_url() + "/x" ...
//   raw.requests();  // every request read whole, in order, with its connection number
//
// Requests are read by their Content-Length (no chunked bodies). A reply is sent as given
// and the connection stays open for the next request; RESET reads the request whole and
// then resets the connection (no reply byte); `reset_after_body_bytes` resets it while the
// body is still coming. `limit_receive_window` makes the server's TCP acknowledge no more
// than a few KiB it has not read (as a peer whose buffers are full), so bytes it never
// read stay unacknowledged at the client; `restart` resets every connection at once and
// refuses new ones for a while, as a service that restarts.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvik::test {

struct RawRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
};

class RawHttpServer {
 public:
  inline static const std::string RESET{};
  // A 200 reply with a JSON body that keeps the connection open.
  static std::string ok(const std::string& json_body);

  RawHttpServer();
  ~RawHttpServer();  // resets every open connection and stops
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string base_url() const;

  // The whole raw reply to one request, or RESET. Default: ok("{}"). Set before requests.
  std::function<std::string(const RawRequest&)> respond;
  // When set, the server stops reading each request after its head until release().
  bool hold_bodies = false;
  // When set, the server resets each connection once this much of a longer body has come
  // in (the request is recorded with what arrived).
  std::optional<size_t> reset_after_body_bytes;

  // When set, the connection is closed (FIN) right after each reply.
  bool close_after_reply = false;

  // For connections accepted from now on: a receive buffer of a few KiB.
  void limit_receive_window();
  // Resets every open connection (a request being read or answered gets no reply byte)
  // and refuses connections for `down`, then listens again on the same port.
  void restart(std::chrono::milliseconds down);
  // Waits until the server listens again after its last restart.
  void wait_until_listening();
  // Whether a request was read whole (its body as long as its Content-Length).
  static bool is_whole(const RawRequest& r);

  // Waits until `n` request heads have arrived (for hold_bodies).
  void wait_for_heads(size_t n);
  // For a client in this process: waits until its socket connected to the server has
  // been given the whole of the `index`-th request whose head arrived (sent, or queued in
  // the kernel while the server holds it). False if that takes beyond a generous bound.
  bool wait_until_handed_to_socket(size_t index);
  // Waits until `n` requests have been read, each whole or cut by reset_after_body_bytes.
  void wait_for_requests(size_t n);
  // Waits until the server is done with `n` connections (the peer closed or reset them,
  // or the server did), whatever it read of them.
  void wait_for_connections_ended(size_t n);
  void release();

  std::vector<RawRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd, int connection);
  void listen_on(int port);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<size_t> announced_;  // one per head arrived
  size_t connections_ended_ = 0;
  int generation_ = 0;  // one more at each restart
  int listening_generation_ = 0;
  std::chrono::steady_clock::time_point down_until_{};
  bool small_window_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::vector<RawRequest> requests_;
};

}  // namespace quorvik::test
