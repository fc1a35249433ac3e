#include "crash/crash_harness.h"

#include "db/database.h"
#include "fakes/fake_service.h"
#include "support/test_support.h"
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

#include <atomic>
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

// A relay in front of the fake service, as a balancer or a proxy on the way is: it
// forwards each connection, resets some 1 KiB into their request, and restarts on
// demand (every connection reset at once, new ones refused for a moment). Its receive
// window is a few KiB, so what it never read stays unacknowledged at the agent.
class Relay {
 public:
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
  void restart(std::chrono::milliseconds down) {
    std::lock_guard l(m_);
    ::shutdown(listen_fd_, SHUT_RDWR);  // refused from here on; the accept loop closes it
    down_until_ = std::chrono::steady_clock::now() + down;
    ++generation_;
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
      const bool cut = std::uniform_real_distribution<double>(0, 1)(rng_) < reset_share_;
      ++active_;
      std::thread([this, client, cut, generation] {
        pump(client, cut ? 1024 : SIZE_MAX, generation);
        --active_;
      }).detach();
    }
  }
  // Forwards both ways until either side closes, the relay restarts, or `cut_after`
  // bytes of the request went up (then both sides are reset).
  void pump(int client, size_t cut_after, int generation) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      reset_socket(client);
      return;
    }
    size_t forwarded = 0;
    char buf[16384];
    bool reset = false;
    for (;;) {
      {
        std::lock_guard l(m_);
        if (stopping_ || generation != generation_) {
          reset = true;
          break;
        }
      }
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        const size_t want = std::min(sizeof buf, cut_after - forwarded);
        const ssize_t n = ::recv(client, buf, want, 0);
        if (n <= 0) break;
        if (::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        forwarded += static_cast<size_t>(n);
        if (forwarded >= cut_after) {
          ++resets_;
          reset = true;
          break;
        }
      }
      if (p[1].revents) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    if (reset) {
      reset_socket(client);
      reset_socket(up);
    } else {
      ::close(client);
      ::close(up);
    }
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mt19937 rng_;
  double reset_share_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> resets_{0};
  std::mutex m_;
  int generation_ = 0;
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

  // New unique documents, each moved into the inbox whole (as a finished download is),
  // one right after the other.
  void drop_files(int count) {
    for (int i = 0; i < count; ++i) {
      const int n = next_file_++;
      std::string content = fmt::format("%PDF-1.4 invoice {} of run {} {}", n, o_.seed, std::string(n % 7, 'x'));
      // Small invoices: more than the relay reads before it resets, all in one socket buffer.
      if (o_.hostile_network) content += std::string(static_cast<size_t>(random_ms(20'000, 200'000)), 'x');
      std::string name = fmt::format("inv-{}.pdf", n);
      if (o_.odd_names && n % 4 == 3) name = fmt::format("inv-{}-\xff\xfe.pdf", n);  // not UTF-8
      contents_.emplace(sha256_hex(content), content);
      write_whole(staging_ / name, content);
      fs::rename(staging_ / name, inbox_ / name);
    }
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

  void round(int k) {
    const auto moment = static_cast<Moment>(k % 3);
    set_service(moment != Moment::Outage);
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
    if (relay_ && moment == Moment::Intake) {
      // The service restarts at some moment of the busy minute.
      const int until_restart = random_ms(0, until_kill);
      std::this_thread::sleep_for(std::chrono::milliseconds(until_restart));
      relay_->restart(std::chrono::milliseconds(random_ms(100, 1000)));
      ++stats_.restarts;
      std::this_thread::sleep_for(std::chrono::milliseconds(until_kill - until_restart));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(until_kill));
    }
    kill_agent(pid);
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

  // Time has passed while the agent was down: every parked file is due again.
  void settle() {
    settling_ = true;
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

  void count() {
    Store s(data_);
    auto check = s.rows("PRAGMA integrity_check");
    stats_.integrity_ok = check.size() == 1 && check[0][0] == "ok";
    // What the service truly holds: whole requests only, a body cut off by a kill made
    // nothing.
    const auto up = svc_.uploads_by_digest(UPLOAD);
    // A kill while a body was on its way: the agent had marked it sent and cannot know
    // how far it got, so its "reply lost" is as true as it can be.
    std::set<std::string> cut_names;
    for (const auto& r : svc_.cut_requests())
      if (r.path == UPLOAD) {
        ++stats_.cut_short;
        if (auto part = r.part("file")) cut_names.insert(part->filename);
      }
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    // As text: the flag is an integer column, which the text reader does not give.
    for (auto& r : s.rows("SELECT file_hash, status, COALESCE(error_message, ''), file_name, '' || "
                          "is_duplicate_warning FROM sync_history",
                          5))
      rows[r[0]].push_back(r);
    if (relay_) stats_.relay_resets = relay_->resets();
    std::set<std::string> queued;
    for (auto& r : s.rows("SELECT file_hash FROM offline_queue")) queued.insert(r[0]);
    stats_.files = static_cast<int>(contents_.size());
    for (const auto& [hash, content] : contents_) {
      const int n = up.count(hash) ? up.at(hash) : 0;
      bool reply_lost = false, cut_by_kill = false, flagged = false;
      std::string error;
      for (auto& r : rows[hash]) {
        flagged |= r[4] == "1";
        if (r[1] != "error" || r[2].empty()) continue;
        error = r[2];
        reply_lost |= r[2] == UPLOAD_REPLY_LOST_MESSAGE;
        cut_by_kill |= cut_names.count(r[3]) > 0;
      }
      if (n == 0 && (reply_lost || error.empty())) ++stats_.never_received;
      if (n == 1) {
        ++stats_.uploaded_once;
        stats_.reply_lost += reply_lost ? 1 : 0;
      } else if (n == 2 && flagged) {
        ++stats_.sent_twice_flagged;
        stats_.reply_lost += reply_lost ? 1 : 0;
      } else if (n > 1) {
        ++stats_.duplicated;
        std::string states;
        for (auto& r : rows[hash]) states += fmt::format(" [{} flag {} {}]", r[1], r[4], r[2].substr(0, 40));
        stats_.problems.push_back(fmt::format("uploaded {} times: {} rows:{}", n, head_of(content), states));
      } else if (reply_lost && cut_by_kill) {
        ++stats_.accounted;
        ++stats_.reply_lost;
        stats_.notes.push_back(fmt::format("'reply lost', its body cut off by a kill: {}", head_of(content)));
      } else if (reply_lost) {
        ++stats_.falsely_reply_lost;
        stats_.problems.push_back(fmt::format("'reply lost' but never received whole: {}", head_of(content)));
      } else if (!error.empty()) {
        ++stats_.accounted;
        stats_.notes.push_back(fmt::format("not uploaded, 'error' \"{}\": {}", error, head_of(content)));
      } else {
        ++stats_.lost;
        stats_.problems.push_back(fmt::format("lost ({} rows): {}", rows[hash].size(), head_of(content)));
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
};

}  // namespace

CrashStats run_crash_scenario(const CrashOptions& options) { return Scenario(options).run(); }

}  // namespace quorvik::test
