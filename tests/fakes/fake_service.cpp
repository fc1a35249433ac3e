#include "fakes/fake_service.h"

#include "util/encoding.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvik::test {
namespace {

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (iequal(k, name)) out.push_back(v);
  return out;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto all = header_values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<RecordedPart> RecordedRequest::part(const std::string& name) const {
  for (auto& p : parts)
    if (p.name == name) return p;
  return std::nullopt;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection: the server then never waits out a keep-alive at stop.
  server_->set_keep_alive_max_count(1);
  // The library's own pool has about as many threads as cores: a held request beyond
  // them would wait unseen for a thread.
  server_->new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  // The library listens with a backlog of 5, so a burst of connections has SYNs dropped
  // and retried a second later: the socket is caught as it is made, to listen again
  // with the system's largest backlog once bound.
  server_->set_socket_options([this](int fd) {
    httplib::default_socket_options(fd);
    listen_fd_ = fd;
  });
  default_reply_.status = 404;
  default_reply_.content_type = "text/plain";
  auto head_of = [](const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.target.substr(0, req.target.find('?'));
    for (auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    return rec;
  };
  auto answer = [this](RecordedRequest rec, httplib::Response& res) {
    {
      std::lock_guard l(m_);
      requests_.push_back(rec);
    }
    FakeReply reply = reply_for(rec);
    if (reply.hang) wait_released(std::chrono::milliseconds(0));
    else if (reply.delay.count() > 0) wait_released(reply.delay);
    res.status = reply.status;
    for (auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.body_stall || reply.body_cut) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_content_provider(
          body->size(), reply.content_type,
          [this, body, cut = reply.body_cut](size_t offset, size_t, httplib::DataSink& sink) {
            size_t half = body->size() / 2;
            if (offset == 0 && half > 0) return sink.write(body->data(), half);
            if (cut) return false;  // the server closes the connection
            wait_released(std::chrono::milliseconds(0));
            return sink.write(body->data() + offset, body->size() - offset);
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  auto without_body = [head_of, answer](const httplib::Request& req, httplib::Response& res) {
    answer(head_of(req), res);
  };
  // A body is read here rather than by the library, which would drop a request whose body
  // breaks off without a trace.
  auto with_body = [this, head_of, answer](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& read) {
    RecordedRequest rec = head_of(req);
    bool whole;
    if (req.is_multipart_form_data()) {
      whole = read(
          [&](const httplib::MultipartFormData& part) {
            rec.parts.push_back({part.name, part.filename, part.content_type, {}});
            return true;
          },
          [&](const char* data, size_t n) {
            rec.parts.back().content.append(data, n);
            return true;
          });
    } else {
      whole = read([&](const char* data, size_t n) {
        rec.body.append(data, n);
        return true;
      });
    }
    if (whole) return answer(std::move(rec), res);
    {
      std::lock_guard l(m_);
      cut_.push_back(std::move(rec));
    }
    // Should the client still listen (a stalled sender the server timed out), it hears a
    // refusal, never a success for a request that was not read.
    if (res.status == -1) res.status = 400;
  };
  server_->Get(".*", without_body);
  server_->Options(".*", without_body);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Patch(".*", with_body);
  server_->Delete(".*", with_body);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || listen_fd_ < 0 || ::listen(listen_fd_, SOMAXCONN) != 0)
    throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  {
    std::lock_guard l(m_);
    released_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::set_reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard l(m_);
  routes_[{method, path}].sticky = std::move(reply);
}

void FakeService::queue_reply(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard l(m_);
  routes_[{method, path}].queued.push_back(std::move(reply));
}

void FakeService::set_handler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard l(m_);
  routes_[{method, path}].handler = std::move(handler);
}

void FakeService::set_default_reply(FakeReply reply) {
  std::lock_guard l(m_);
  default_reply_ = std::move(reply);
}

FakeReply FakeService::reply_for(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard l(m_);
    auto it = routes_.find({req.method, req.path});
    if (it == routes_.end()) return default_reply_;
    auto& route = it->second;
    if (!route.queued.empty()) {
      FakeReply r = std::move(route.queued.front());
      route.queued.pop_front();
      return r;
    }
    if (!route.handler) return route.sticky ? *route.sticky : default_reply_;
    handler = route.handler;
  }
  return handler(req);  // outside the lock: a handler may script the fake itself
}

void FakeService::wait_released(std::chrono::milliseconds max) {
  std::unique_lock l(m_);
  if (max.count() == 0) cv_.wait(l, [&] { return released_; });
  else cv_.wait_for(l, max, [&] { return released_; });
}

void FakeService::release_hung() {
  {
    std::lock_guard l(m_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::cut_requests() const {
  std::lock_guard l(m_);
  return cut_;
}

std::map<std::string, int> FakeService::uploads_by_digest(const std::string& path, const std::string& part) const {
  std::map<std::string, int> out;
  std::lock_guard l(m_);
  for (const auto& r : requests_)
    if (r.path == path)
      if (auto p = r.part(part)) ++out[sha256_hex(p->content)];
  return out;
}

size_t FakeService::request_count() const {
  std::lock_guard l(m_);
  return requests_.size();
}

std::optional<RecordedRequest> FakeService::last_request() const {
  std::lock_guard l(m_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void FakeService::clear_requests() {
  std::lock_guard l(m_);
  requests_.clear();
  cut_.clear();
}

UnacceptingListener::UnacceptingListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0)
    throw std::runtime_error("unaccepting listener: cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Fill the accept queue (nobody ever accepts): later SYNs are dropped by the kernel, so
  // further connection attempts hang until the client's own time-out.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) break;  // this one did not complete: the queue is full
  }
}

UnacceptingListener::~UnacceptingListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string UnacceptingListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quorvik::test
