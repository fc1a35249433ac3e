/*
 * Accepts connections on one thread and serves each on a thread of its own, which cuts the byte
 * stream into requests, records them and sends back what respond returns. The shared records and
 * flags sit under m_, and cv_ tells the wait functions when they change. A restart only raises
 * generation_: the accept loop and the connection threads compare it with the number they
 * remember, then reopen the listener or reset their connection themselves.
 */
#include "fakes/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>  // its tcp_info has tcpi_bytes_acked
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvik::test {
namespace {

void reset_and_close(int fd) {
  linger l{1, 0};  // close with RST, not FIN
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Searches a lower-case copy, whose positions match the original. The 17 skips the line break, the
// name and the colon, so "Content-Length: 12" gives 12. Without the header the length is 0.
size_t content_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::stoul(head.substr(at + 17));
}

}  // namespace

std::string RawHttpServer::ok(const std::string& json_body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size()) +
         "\r\n\r\n" + json_body;
}

RawHttpServer::RawHttpServer() : respond([](const RawRequest&) { return ok("{}"); }) {
  // Listening starts before the thread does, so base_url() has its port as soon as the constructor
  // returns.
  listen_on(0);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Port 0 lets the kernel choose, and the choice is read back into port_; a restart passes that
// number in again. SO_REUSEADDR allows the second bind while old connections still linger.
void RawHttpServer::listen_on(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, because accepted sockets inherit the buffer size. The flag carries the
  // limit over to the new socket after a restart.
  if (small_window_) {
    int size = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0)
    throw std::runtime_error("raw http server: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

void RawHttpServer::limit_receive_window() {
  std::lock_guard l(m_);
  small_window_ = true;
  int size = 4096;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void RawHttpServer::restart(std::chrono::milliseconds down) {
  {
    std::lock_guard l(m_);
    // No more connections from here on (attempts are refused); the accept loop closes it.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Changed together with down_until_ under the lock, so the accept loop reads a matching pair.
    ++generation_;
    down_until_ = std::chrono::steady_clock::now() + down;
  }
  cv_.notify_all();
}

void RawHttpServer::wait_until_listening() {
  std::unique_lock l(m_);
  // Both counters start at 0, so without a restart this returns at once. After one restart it
  // waits until the accept loop has copied the 1 across.
  cv_.wait(l, [&] { return listening_generation_ == generation_ || stopping_; });
}

// A body cut at 10 bytes of a declared 100 compares 10 with 100 and gives false.
bool RawHttpServer::is_whole(const RawRequest& r) { return r.body.size() == content_length(r.head); }

RawHttpServer::~RawHttpServer() {
  {
    std::lock_guard l(m_);
    stopping_ = true;
    // A connection held by hold_bodies waits for released_ alone, so stopping_ would not wake it.
    // The acceptor is joined first so that connections_ no longer grows while its threads are
    // joined.
    released_ = true;
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::string RawHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawHttpServer::wait_for_heads(size_t n) {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return announced_.size() >= n || stopping_; });
}

// Looks through this process's own descriptors for the client's end of a connection, then adds the
// bytes acknowledged to those still queued. A 500-byte request with 200 acknowledged and 300
// queued gives 201 + 300, which reaches 501 once the SYN is counted.
bool RawHttpServer::wait_until_handed_to_socket(size_t index) {
  wait_for_heads(index + 1);
  uint64_t length;
  int port;
  {
    std::lock_guard l(m_);
    // The wait also ends when the server stops, possibly with too few heads.
    if (index >= announced_.size()) return false;
    length = announced_[index];
    port = port_;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(e.path().filename().c_str());
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      // Only the client's end has the server's port as its peer. Accepted sockets have the
      // client's port there, and descriptors that are not sockets fail the call.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
          ntohs(peer.sin_port) != port)
        continue;
      int unacked = 0;
      tcp_info info{};
      len = sizeof info;
      if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
      // What was acknowledged takes in the SYN.
      if (info.tcpi_bytes_acked + static_cast<uint64_t>(unacked) >= length + 1) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void RawHttpServer::wait_for_requests(size_t n) {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return requests_.size() >= n || stopping_; });
}

void RawHttpServer::wait_for_connections_ended(size_t n) {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return connections_ended_ >= n || stopping_; });
}

void RawHttpServer::release() {
  {
    std::lock_guard l(m_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

void RawHttpServer::accept_loop() {
  int count = 0;
  int generation = 0;
  for (;;) {
    std::chrono::steady_clock::time_point down_until;
    {
      std::lock_guard l(m_);
      if (stopping_) return;
      // The loop closes the listener itself, so it does not poll a descriptor that restart()
      // closed under it.
      if (generation != generation_) {
        // Down: connection attempts are refused until the listener is back.
        generation = generation_;
        down_until = down_until_;
        ::close(listen_fd_);
        listen_fd_ = -1;
      }
    }
    if (listen_fd_ < 0) {
      // Sleeps without the lock, so requests() and the wait functions keep working while the
      // server is down.
      std::this_thread::sleep_until(down_until);
      {
        std::lock_guard l(m_);
        listen_on(port_);
        listening_generation_ = generation;
      }
      cv_.notify_all();
      continue;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to look at stopping_ and generation_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int connection = ++count;
    std::lock_guard l(m_);
    connections_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void RawHttpServer::serve(int fd, int connection) {
  // Bytes that arrive beyond one request stay here for the next.
  std::string buffer;
  int generation;
  {
    std::lock_guard l(m_);
    generation = generation_;
  }
  auto restarted = [&] {
    std::lock_guard l(m_);
    return generation != generation_;
  };
  // Reads more bytes into buffer; false when the peer closed or the server stops.
  auto fill = [&]() {
    for (;;) {
      {
        std::lock_guard l(m_);
        if (stopping_ || generation != generation_) return false;
      }
      pollfd p{fd, POLLIN, 0};
      // A short wait, so that a stop or restart is noticed even when the peer sends nothing.
      int r = ::poll(&p, 1, 50);
      if (r == 0) continue;
      if (r < 0 && errno == EINTR) continue;
      char chunk[65536];
      ssize_t n = r > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  // One request and its reply; false when the connection is done.
  auto one = [&]() {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    RawRequest req;
    req.connection = connection;
    req.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from 5.
    auto sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::unique_lock l(m_);
      // Announced before the body is read, so wait_for_heads can return while bodies are held. The
      // number is the full request size that wait_until_handed_to_socket compares against.
      announced_.push_back(req.head.size() + content_length(req.head));
      cv_.notify_all();
      // released_ stays true once set, so later requests are not held.
      if (hold_bodies) cv_.wait(l, [&] { return released_; });
    }
    const size_t length = content_length(req.head);
    // Only a longer body is cut: with a limit of 10, a body of 10 is answered normally and one of
    // 11 is reset.
    if (reset_after_body_bytes && *reset_after_body_bytes < length) {
      while (buffer.size() < *reset_after_body_bytes)
        if (!fill()) return false;
      req.body = buffer.substr(0, *reset_after_body_bytes);
      {
        std::lock_guard l(m_);
        // Recorded before the reset, so a client that sees the reset can already find its request
        // in requests().
        requests_.push_back(req);
        cv_.notify_all();
      }
      reset_and_close(fd);
      // Marks the socket as closed for the end of serve(). A second close could hit a number
      // already reused by another thread.
      fd = -1;
      return false;
    }
    while (buffer.size() < length)
      if (!fill()) return false;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      std::lock_guard l(m_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    // Called without the lock, so respond may use requests(). Several connections can be in it at
    // the same time.
    std::string reply = respond(req);
    // An empty reply is RESET. A restart during respond also drops the reply before its first
    // byte.
    if (reply.empty() || restarted()) {
      reset_and_close(fd);
      fd = -1;
      return false;
    }
    size_t sent = 0;
    while (sent < reply.size()) {
      // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return !close_after_reply;
  };
  while (one()) {
  }
  // Reached with an open socket when reading or sending ended early, or after close_after_reply; a
  // restart in the meantime makes it a reset.
  if (fd >= 0 && restarted()) reset_and_close(fd);
  else if (fd >= 0) ::close(fd);
  {
    std::lock_guard l(m_);
    // Counted after the close, so whoever waits for it knows the server's end is gone.
    ++connections_ended_;
  }
  cv_.notify_all();
}

}  // namespace quorvik::test
