#include "crash/crash_harness.h"

#include "db/database.h"
#include "fakes/fake_service.h"
#include "support/test_support.h"
#include "pipeline/dedup.h"
#include "pipeline/sync_engine.h"
#include "util/encoding.h"
#include "util/log.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace quorvik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string UPLOAD = "/api/v1/ap/invoices/upload-and-extract";
const std::string KEY = derive_db_key_from("test-host", "test-user");

// A loopback port that refuses every connection while it is held: bound, never listening.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void reset_socket(int fd) {
  linger l{1, 0};  // close with RST, not FIN
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Follows the requests a client sends on one connection (heads and Content-Length
// bodies, as the agent sends them): which one was last begun, and whether it came whole.
class RequestTracker {
 public:
  void feed(const char* data, size_t n) {
    pending_.append(data, n);
    size_t at = 0;
    for (;;) {
      if (body_left_ > 0) {
        const size_t take = std::min(pending_.size() - at, body_left_);
        body_left_ -= take;
        at += take;
        if (body_left_ > 0) break;
        ++whole_;
        continue;
      }
      const size_t end = pending_.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      const std::string head = pending_.substr(at, end + 2 - at);
      at = end + 4;
      const size_t sp = head.find(' ');
      last_path_ = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      body_left_ = content_length(head);
      if (body_left_ == 0) ++whole_;
    }
    pending_.erase(0, at);
  }
  const std::string& last_path() const { return last_path_; }
  int whole() const { return whole_; }

 private:
  static size_t content_length(const std::string& head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  std::string pending_, last_path_;
  size_t body_left_ = 0;
  int whole_ = 0;
};

// A relay in front of the fake service, as a balancer or a proxy on the way is: it
// forwards each connection, resets some 1 KiB into their request, and restarts on
// demand (every connection reset at once, new ones refused for a moment). Its receive
// window is a few KiB, so what it never read stays unacknowledged at the agent. Its mode
// says what it does besides: forward, reset every connection once its whole request was
// read (a front whose backend crash-loops: nothing reaches the service), or forward
// every request but reset an upload's connection when its reply begins (the service
// made the document; its answer never comes back). A change of mode resets the
// connections open, as a redeploy does.
class Relay {
 public:
  enum class Mode { Forward, ResetAll, ResetUploads };

  Relay(int upstream_port, unsigned seed, double reset_share)
      : upstream_port_(upstream_port), rng_(seed), reset_share_(reset_share) {
    listen_on(0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    while (active_ > 0) std::this_thread::sleep_for(10ms);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int resets() const { return resets_; }
  int drops() const { return drops_; }
  void restart(std::chrono::milliseconds down) {
    std::lock_guard l(m_);
    ::shutdown(listen_fd_, SHUT_RDWR);  // refused from here on; the accept loop closes it
    down_until_ = std::chrono::steady_clock::now() + down;
    ++generation_;
  }
  // From here on no connection is reset at random: the way is sound again.
  void heal() { healed_ = true; }
  void set_mode(Mode mode) {
    std::lock_guard l(m_);
    if (mode == mode_) return;
    mode_ = mode;
    ++epoch_;
  }

 private:
  void listen_on(int port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, window = 4096;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t n = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  void accept_loop() {
    int generation = 0;
    while (!stopping_) {
      std::chrono::steady_clock::time_point until{};
      bool down = false;
      {
        std::lock_guard l(m_);
        if (generation != generation_) {
          generation = generation_;
          until = down_until_;
          down = true;
          ::close(listen_fd_);
          listen_fd_ = -1;
        }
      }
      if (down) {
        std::this_thread::sleep_until(until);
        std::lock_guard l(m_);
        listen_on(port_);
        continue;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard l(m_);
      const bool cut = !healed_ && std::uniform_real_distribution<double>(0, 1)(rng_) < reset_share_;
      ++active_;
      std::thread([this, client, cut, generation, epoch = epoch_, mode = mode_] {
        pump(client, cut ? 1024 : SIZE_MAX, generation, epoch, mode);
        --active_;
      }).detach();
    }
  }
  // Forwards both ways until either side closes, the relay restarts or changes its mode,
  // or `cut_after` bytes of the request went up (then both sides are reset). In ResetAll
  // nothing goes up: the client is reset once its first request came whole.
  void pump(int client, size_t cut_after, int generation, int epoch, Mode mode) {
    int up = -1;
    if (mode != Mode::ResetAll) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        reset_socket(client);
        return;
      }
    }
    RequestTracker requests;
    size_t forwarded = 0;
    char buf[16384];
    bool reset = false;
    for (;;) {
      {
        std::lock_guard l(m_);
        if (stopping_ || generation != generation_ || epoch != epoch_) {
          reset = true;
          break;
        }
      }
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, up >= 0 ? 2 : 1, 50) <= 0) continue;
      if (p[0].revents) {
        const size_t want = std::min(sizeof buf, cut_after - forwarded);
        const ssize_t n = ::recv(client, buf, want, 0);
        if (n <= 0) break;
        requests.feed(buf, static_cast<size_t>(n));
        if (mode == Mode::ResetAll) {
          if (requests.whole() > 0) {
            ++drops_;
            reset = true;
            break;
          }
          continue;
        }
        if (::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        forwarded += static_cast<size_t>(n);
        if (forwarded >= cut_after) {
          ++resets_;
          reset = true;
          break;
        }
      }
      if (up >= 0 && p[1].revents) {
        // The service answers only once it read the whole request: an upload's answer
        // beginning means the service holds the document.
        if (mode == Mode::ResetUploads && requests.last_path().starts_with(UPLOAD)) {
          ++drops_;
          reset = true;
          break;
        }
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    if (reset) {
      reset_socket(client);
      if (up >= 0) reset_socket(up);
    } else {
      ::close(client);
      if (up >= 0) ::close(up);
    }
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mt19937 rng_;
  double reset_share_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> healed_{false};
  std::atomic<int> resets_{0};
  std::atomic<int> drops_{0};
  std::mutex m_;
  int generation_ = 0;
  int epoch_ = 0;
  Mode mode_ = Mode::Forward;
  std::chrono::steady_clock::time_point down_until_{};
  std::atomic<int> active_{0};
  std::thread acceptor_;
};

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The agent's database, opened by this process only while it needs it.
struct Store {
  DatabasePtr db;
  explicit Store(const fs::path& data) {
    auto opened = open_database(data / DB_FILE_NAME, KEY);
    if (!opened) throw std::runtime_error(opened.error().full_text());
    db = *opened;
  }
  Result<void> exec(const std::string& sql) {
    auto lock = db->try_lock();
    return (*lock)->execute_batch(sql);
  }
  // Rows of `columns` text columns.
  std::vector<std::vector<std::string>> rows(const std::string& sql, int columns = 1) {
    std::vector<std::vector<std::string>> out;
    auto lock = db->try_lock();
    auto st = (*lock)->prepare(sql);
    if (!st) return out;
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i) row.push_back(st->opt_text(i).value_or(std::nullopt).value_or(""));
      out.push_back(std::move(row));
    }
    return out;
  }
};

// A document as a problem line names it: its first words, not its padding.
std::string head_of(const std::string& content) { return content.substr(0, 48); }

void write_whole(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class Scenario {
 public:
  explicit Scenario(const CrashOptions& o) : o_(o), rng_(o.seed) {
    if (o.hostile_network) relay_ = std::make_unique<Relay>(port_of(svc_.base_url()), o.seed, 0.1);
    data_ = tmp_ / "data";
    inbox_ = tmp_ / "inbox";
    staging_ = tmp_ / "staging";
    for (const auto& d : {data_, inbox_, staging_, tmp_ / "run", tmp_ / "home"}) fs::create_directories(d);
    svc_.set_reply("GET", "/health", {200, R"({"status":"ok","tenant_id":"t1","tenant_name":"Acme"})"});
    svc_.set_reply("GET", "/api/v1/entities", {200, "[]"});
    svc_.set_reply("POST", "/api/v1/documents/classify", {200, R"({"document_type":"ap_invoice","confidence":0.95})"});
    // A slow service while kills come: uploads are held long enough that kills fall
    // while many are on their way, and the agent's in-flight limit is reached. Once the
    // kills are over it answers soon, so the start-up pass and the drain, which take one
    // file at a time, settle in seconds.
    svc_.set_handler("POST", UPLOAD, [this](const RecordedRequest&) {
      FakeReply r{200, R"({"status":"draft_created","documentId":"d","fields":[],"overall_confidence":0.9,)"
                       R"("vendor_name":"Acme Supplies","amount":100.0})"};
      r.delay = std::chrono::milliseconds(settling_ ? random_ms(0, 40)
                                                    : random_ms(static_cast<int>(o_.min_reply_delay.count()),
                                                                static_cast<int>(o_.max_reply_delay.count())));
      return r;
    });
    auto db = make_test_database(data_);
    auto lock = db->try_lock();
    auto seeded = (*lock)->execute_batch(fmt::format(
        "INSERT INTO profiles (id, display_name, quorvik_url, vault_key_ref, tenant_id, tenant_name, is_default) "
        "VALUES ('p1', 'Acme', '{}', 'profile-1', 't1', 'Acme', 1);"
        "INSERT INTO credential_store (vault_key_ref, api_key) VALUES ('profile-1', 'sk-test');"
        "INSERT INTO entities (id, profile_id, quorvik_entity_id, entity_name) VALUES ('e1', 'p1', 'E1', 'Acme');"
        "INSERT INTO folder_configs (id, profile_id, entity_id, folder_path, display_name, watch_mode, "
        "auto_post_enabled) VALUES ('f1', 'p1', 'e1', '{}', 'Inbox', 'realtime', 0);",
        service_url(), inbox_.string()));
    if (!seeded) throw std::runtime_error(seeded.error().full_text());
  }

  std::string service_url() const { return relay_ ? relay_->url() : svc_.base_url(); }

  CrashStats run() {
    for (int k = 0; k < o_.kills; ++k) round(k);
    settle();
    count();
    if (!o_.keep_dir.empty() && (!stats_.problems.empty() || !stats_.settled)) {
      const auto to = o_.keep_dir / fmt::format("seed-{}", o_.seed);
      fs::remove_all(to);
      fs::create_directories(to);
      fs::copy(tmp_.path(), to, fs::copy_options::recursive);
    }
    return stats_;
  }

 private:
  enum class Moment { Intake, Outage, Drain };

  void say(const std::string& line) {
    if (o_.verbose) fmt::print("crash: {}\n", line);
  }

  void set_service(bool up) {
    Store s(data_);
    (void)s.exec(fmt::format("UPDATE profiles SET quorvik_url = '{}'", up ? service_url() : refused_.url()));
  }

  pid_t start_agent() {
    const auto log = tmp_ / fmt::format("agent-{}.log", stats_.runs);
    ++stats_.runs;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
      ::setenv("HOME", (tmp_ / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (tmp_ / "home" / ".local" / "share").c_str(), 1);
      ::setenv("no_proxy", "127.0.0.1,localhost", 1);
      ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
      ::setenv(LOG_FILTER_VARIABLE, o_.verbose ? "info" : "warn", 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const std::string speed = fmt::format("{}", o_.clock_speed);
      const std::string data = data_.string();
      ::execl(o_.agent.c_str(), o_.agent.c_str(), "--data", data.c_str(), "--clock-speed", speed.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  void kill_agent(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ++stats_.kills;
  }

  bool archives() const { return o_.hostile_network && o_.hostile == Hostile::Archives; }

  // A new unique invoice.
  std::string invoice(int n) {
    std::string content = fmt::format("%PDF-1.4 invoice {} of run {} {}", n, o_.seed, std::string(n % 7, 'x'));
    // Small invoices: more than the relay reads before it resets, all in one socket buffer.
    if (o_.hostile_network) content += std::string(static_cast<size_t>(random_ms(20'000, 200'000)), 'x');
    contents_.emplace(sha256_hex(content), content);
    return content;
  }

  // New unique documents, each moved into the inbox whole (as a finished download is),
  // one right after the other; in the archive campaign as archives of a few invoices.
  void drop_files(int count) {
    if (archives()) {
      for (int i = 0; i < count; i += ENTRIES_PER_ARCHIVE) drop_archive(std::min(ENTRIES_PER_ARCHIVE, count - i));
      return;
    }
    for (int i = 0; i < count; ++i) {
      const int n = next_file_++;
      const std::string content = invoice(n);
      std::string name = fmt::format("inv-{}.pdf", n);
      if (o_.odd_names && n % 4 == 3) name = fmt::format("inv-{}-\xff\xfe.pdf", n);  // not UTF-8
      write_whole(staging_ / name, content);
      fs::rename(staging_ / name, inbox_ / name);
    }
  }

  void drop_archive(int entries) {
    const std::string name = fmt::format("batch-{}.zip", archives_.size());
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < entries; ++i) {
      const int n = next_file_++;
      files.emplace_back(fmt::format("inv-{}.pdf", n), invoice(n));
      archive_entries_.insert(sha256_hex(files.back().second));
    }
    write_zip(staging_ / name, files);
    archives_.push_back(ArchiveDrop{name, std::move(files)});
    fs::rename(staging_ / name, inbox_ / name);
  }

  // An archive written again as it was, as a user saves it anew: a new file with a new
  // time. The one with the most entries in doubt ("reply lost"), whose re-add sends them;
  // while none is in doubt, it waits for a later round, until the last.
  void resave_archive(bool last_chance) {
    std::set<std::string> in_doubt;
    {
      Store s(data_);
      for (auto& r : s.rows(fmt::format("SELECT file_hash FROM sync_history WHERE status = 'error' AND error_message = "
                                        "'{}'",
                                        UPLOAD_REPLY_LOST_MESSAGE)))
        in_doubt.insert(r[0]);
    }
    auto doubts = [&](const ArchiveDrop& d) {
      return std::count_if(d.files.begin(), d.files.end(),
                           [&](const auto& f) { return in_doubt.count(sha256_hex(f.second)) > 0; });
    };
    const ArchiveDrop& a = *std::max_element(archives_.begin(), archives_.end(),
                                             [&](const auto& x, const auto& y) { return doubts(x) < doubts(y); });
    if (doubts(a) == 0 && !last_chance) return;
    for (const auto& [name, content] : a.files) resaved_.insert(sha256_hex(content));
    write_zip(staging_ / a.name, a.files);
    fs::rename(staging_ / a.name, inbox_ / a.name);
    resaved_modified_ns_ = fmt::format("{}", file_modified_ns(inbox_ / a.name).value_or(0));
    say(fmt::format("archive {} saved anew, {} of its entries in doubt", a.name, doubts(a)));
  }

  // The fixed name of a scanner's output, rewritten once its last content was taken in.
  void rewrite_scan() {
    if (!scan_.empty()) {
      Store s(data_);
      if (s.rows(fmt::format("SELECT id FROM sync_history WHERE file_hash = '{}'", sha256_hex(scan_))).empty())
        return;
    }
    scan_ = fmt::format("%PDF-1.4 scan {} of run {}", next_file_++, o_.seed);
    contents_.emplace(sha256_hex(scan_), scan_);
    write_whole(staging_ / "scan.pdf", scan_);
    fs::rename(staging_ / "scan.pdf", inbox_ / "scan.pdf");
  }

  int random_ms(int min, int max) {
    std::lock_guard l(m_);
    return std::uniform_int_distribution<int>(std::max(min, 0), std::max(max, min))(rng_);
  }

  // Whether the agent takes SIGUSR1 yet: before it blocked the signal, the signal would
  // end it. Its threads inherit the mask its main thread set before starting them (the
  // main thread's own shows the signal open while it waits for it).
  static bool takes_passes(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:") && ((std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1))
          return true;
    }
    return false;
  }

  void round(int k) {
    const auto moment = static_cast<Moment>(k % 3);
    const auto kind = o_.hostile_network ? o_.hostile : Hostile::Resets;
    // In these campaigns the outage is the relay's own: the address answers, badly.
    const bool relay_outage =
        moment == Moment::Outage && (kind == Hostile::ResetOutage || kind == Hostile::UploadResets);
    set_service(moment != Moment::Outage || relay_outage);
    if (relay_outage)
      relay_->set_mode(kind == Hostile::ResetOutage ? Relay::Mode::ResetAll : Relay::Mode::ResetUploads);
    if (archives() && k >= o_.kills / 2 && resaved_.empty() && !archives_.empty()) resave_archive(k == o_.kills - 1);
    rewrite_scan();
    // Some files arrive while the agent is down, for its start-up pass.
    drop_files(o_.files_per_round / 8 + 1);
    const pid_t pid = start_agent();
    // The burst comes while the agent starts or once it watches; the drain round adds
    // one file to the parked ones.
    const int until_burst = random_ms(0, 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(until_burst));
    drop_files(moment == Moment::Drain ? 1 : o_.files_per_round);
    const int until_kill = random_ms(0, static_cast<int>(o_.max_kill_delay.count()));
    // What else happens in the busy time, each at its moment before the kill.
    std::vector<std::pair<int, std::function<void()>>> events;
    if (relay_ && moment == Moment::Intake)
      events.emplace_back(random_ms(0, until_kill), [this] {
        relay_->restart(std::chrono::milliseconds(random_ms(100, 1000)));
        ++stats_.restarts;
      });
    // The reset outage ends at some moment, in this run of the agent or before the next.
    if (relay_outage && kind == Hostile::ResetOutage) {
      const int back = random_ms(0, until_kill * 3 / 2);
      if (back < until_kill) events.emplace_back(back, [this] { relay_->set_mode(Relay::Mode::Forward); });
    }
    if (archives())
      for (int i = 0; i < 2; ++i)
        events.emplace_back(random_ms(0, until_kill), [this, pid] {
          if (!takes_passes(pid)) return;
          ::kill(pid, SIGUSR1);
          ++stats_.passes;
        });
    std::sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    int now = 0;
    for (auto& [at, what] : events) {
      std::this_thread::sleep_for(std::chrono::milliseconds(at - now));
      now = at;
      what();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(until_kill - now));
    kill_agent(pid);
    if (relay_outage) relay_->set_mode(Relay::Mode::Forward);
    say(fmt::format("round {} ({}) killed {} ms after the start", k,
                    moment == Moment::Intake ? "intake" : moment == Moment::Outage ? "outage" : "drain",
                    until_burst + until_kill));
  }

  bool settled_now() {
    Store s(data_);
    if (!s.rows("SELECT id FROM offline_queue").empty()) return false;
    if (!s.rows("SELECT id FROM sync_history WHERE status = 'pending' AND extraction_completed_at IS NULL").empty())
      return false;
    const auto up = svc_.uploads_by_digest(UPLOAD);
    std::set<std::string> error_hashes;
    for (auto& r : s.rows("SELECT file_hash FROM sync_history WHERE status = 'error'")) error_hashes.insert(r[0]);
    for (const auto& [hash, content] : contents_)
      if (!up.count(hash) && !error_hashes.count(hash)) return false;
    return true;
  }

  // Time has passed while the agent was down: every parked file is due again, and the way
  // to the service is sound (a reset now and then would push a file's retries further
  // apart each time, past any bound of the settle).
  void settle() {
    settling_ = true;
    if (relay_) relay_->heal();
    set_service(true);
    {
      Store s(data_);
      (void)s.exec("UPDATE offline_queue SET next_retry_at = NULL");
    }
    const pid_t pid = start_agent();
    const auto until = std::chrono::steady_clock::now() + o_.settle_limit;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(200ms);
      if (settled_now()) {
        stats_.settled = true;
        break;
      }
    }
    // The last stop is a kill too: the database must open cleanly after it.
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // A document's rows per version of where it came from: a plain file has one; an entry
  // of the archive saved anew has the rows of the archive's first version and those of
  // its second, the user's re-add. How many copies each version may send: its first row
  // one, and one more flagged when it was dropped or cut off by a kill (the row flagged);
  // the re-add one, flagged when the first may be there.
  struct Versions {
    std::vector<std::vector<std::string>> first, again;
    static bool flagged(const std::vector<std::vector<std::string>>& rows) {
      return std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r[4] == "1"; });
    }
    int own_copies() const {
      return (first.empty() ? 0 : first.front()[4] == "1" ? 2 : 1) + (again.empty() ? 0 : 1);
    }
  };

  Versions versions_of(const std::string& hash, const std::vector<std::vector<std::string>>& rows) const {
    Versions v;
    for (const auto& r : rows) (resaved_.count(hash) && r[5] == resaved_modified_ns_ ? v.again : v.first).push_back(r);
    return v;
  }

  void count() {
    Store s(data_);
    auto check = s.rows("PRAGMA integrity_check");
    stats_.integrity_ok = check.size() == 1 && check[0][0] == "ok";
    // What the service truly holds: whole requests only, a body cut off by a kill made
    // nothing.
    const auto up = svc_.uploads_by_digest(UPLOAD);
    // A kill while a body was on its way: the agent had marked it sent and cannot know
    // how far it got, so its "reply lost" is as true as it can be. Not so on the hostile
    // way, where every "reply lost" of a document the service lacks counts as false.
    std::set<std::string> cut_names;
    for (const auto& r : svc_.cut_requests())
      if (r.path == UPLOAD) {
        ++stats_.cut_short;
        if (auto part = r.part("file")) cut_names.insert(part->filename);
      }
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    // As text: the flag and the archive's time are integer columns, which the text reader
    // does not give.
    for (auto& r : s.rows("SELECT file_hash, status, COALESCE(error_message, ''), file_name, '' || "
                          "is_duplicate_warning, '' || archive_modified_ns FROM sync_history ORDER BY created_at, rowid",
                          6)) {
      stats_.reply_lost_rows += r[1] == "error" && r[2] == UPLOAD_REPLY_LOST_MESSAGE ? 1 : 0;
      stats_.flagged_rows += r[4] == "1" ? 1 : 0;
      rows[r[0]].push_back(r);
    }
    if (relay_) {
      stats_.relay_resets = relay_->resets();
      stats_.drops = relay_->drops();
    }
    std::set<std::string> queued;
    for (auto& r : s.rows("SELECT file_hash FROM offline_queue")) queued.insert(r[0]);
    stats_.files = static_cast<int>(contents_.size());
    auto states = [](const std::vector<std::vector<std::string>>& of) {
      std::string out;
      for (auto& r : of)
        out += fmt::format(" [{} flag {} {}{}]", r[1], r[4], r[2].substr(0, 40), r[5].empty() ? "" : " archive time " + r[5]);
      return out;
    };
    for (const auto& [hash, content] : contents_) {
      const int n = up.count(hash) ? up.at(hash) : 0;
      bool reply_lost = false, cut_by_kill = false;
      std::string error;
      for (auto& r : rows[hash]) {
        if (r[1] != "error" || r[2].empty()) continue;
        error = r[2];
        reply_lost |= r[2] == UPLOAD_REPLY_LOST_MESSAGE;
        cut_by_kill |= cut_names.count(r[3]) > 0;
      }
      if (n == 0) {
        if (reply_lost && cut_by_kill && !o_.hostile_network) {
          ++stats_.accounted;
          ++stats_.reply_lost;
          stats_.notes.push_back(fmt::format("'reply lost', its body cut off by a kill: {}", head_of(content)));
        } else if (reply_lost) {
          ++stats_.never_received;
          ++stats_.falsely_reply_lost;
          stats_.problems.push_back(fmt::format("'reply lost' but never received whole: {} rows:{}", head_of(content),
                                                states(rows[hash])));
        } else if (!error.empty()) {
          ++stats_.accounted;
          stats_.notes.push_back(fmt::format("not uploaded, 'error' \"{}\": {}", error, head_of(content)));
        } else {
          ++stats_.never_received;
          ++stats_.lost;
          stats_.problems.push_back(fmt::format("lost:{} {}", states(rows[hash]), head_of(content)));
        }
        continue;
      }
      if (n == 1) ++stats_.uploaded_once;
      stats_.reply_lost += reply_lost ? 1 : 0;
      const Versions v = versions_of(hash, rows[hash]);
      stats_.readds += v.again.empty() ? 0 : 1;
      // The agent's own copies: all but the one the user's re-add may send.
      const int own = n - (v.again.empty() ? 0 : 1);
      if (own >= 3) {
        ++stats_.sent_three_times;
        stats_.problems.push_back(fmt::format("uploaded {} times: {} rows:{}", n, head_of(content), states(rows[hash])));
      } else if ((own == 2 && !Versions::flagged(v.first)) || (!v.again.empty() && n >= 2 && !Versions::flagged(v.again))) {
        ++stats_.duplicated;
        stats_.problems.push_back(
            fmt::format("uploaded {} times unflagged: {} rows:{}", n, head_of(content), states(rows[hash])));
      } else if (n >= 2) {
        ++stats_.sent_twice_flagged;
      }
      // The agent's own resend goes on the row that sent first, flagged; any copy beyond
      // was sent by another row of the same unchanged archive: a pass took the entry again.
      if (archive_entries_.count(hash) && n > v.own_copies()) {
        stats_.second_drafts += n - v.own_copies();
        stats_.problems.push_back(fmt::format("archive entry sent {} times by {} rows of its unchanged archive: {} rows:{}",
                                              n, v.first.size(), head_of(content), states(rows[hash])));
      }
    }
    for (auto& r : s.rows("SELECT file_hash, file_name FROM sync_history WHERE status = 'pending' AND "
                          "extraction_completed_at IS NULL",
                          2))
      if (!queued.count(r[0])) {
        ++stats_.stuck;
        stats_.problems.push_back("stuck 'pending': " + r[1]);
      }
  }

  CrashOptions o_;
  TempDir tmp_;
  fs::path data_, inbox_, staging_;
  FakeService svc_;
  std::unique_ptr<Relay> relay_;
  RefusedPort refused_;
  std::mutex m_;
  std::mt19937 rng_;
  std::atomic<bool> settling_{false};
  CrashStats stats_;
  std::map<std::string, std::string> contents_;  // digest to content
  std::string scan_;
  int next_file_ = 0;
  struct ArchiveDrop {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // entry name, content
  };
  static constexpr int ENTRIES_PER_ARCHIVE = 8;
  std::vector<ArchiveDrop> archives_;
  std::set<std::string> archive_entries_;  // digests of documents that came in archives
  std::set<std::string> resaved_;          // those of the archive saved anew
  std::string resaved_modified_ns_;
};

}  // namespace

CrashStats run_crash_scenario(const CrashOptions& options) { return Scenario(options).run(); }

}  // namespace quorvik::test
