#pragma once
// The one encrypted SQLite (SQLCipher) connection of the program, behind one FIFO
// asynchronous mutex. Every statement takes the lock; code that holds it never takes
// it again and never holds it across a service call or a sleep.

#include "platform/async_mutex.h"
#include "platform/fd.h"
#include "util/result.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <functional>
#include <mutex>
#include <vector>

namespace quorvik {

class Connection;

// A prepared statement, finalized when it goes (or, when its connection keeps it, reset
// and handed back for the next use of the same text). Parameters are numbered from 1.
// Once a step fails the statement is spent: later steps return the same error without
// touching the engine again.
class Statement {
 public:
  // `slot`: where the connection keeps the compiled text between uses; the statement goes
  // back there when it goes, unless another use of the same text already did.
  Statement(sqlite3* db, sqlite3_stmt* stmt, sqlite3_stmt** slot = nullptr) : db_(db), stmt_(stmt), slot_(slot) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }

  // Makes the statement ready to run again with new bindings (a fresh start: a former
  // failure is forgotten).
  void reset();

  // True when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end; gives the number of rows changed.
  Result<int64_t> execute();

  // Strict readers by storage class.
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
  Result<std::string> text(int i) const;                 // TEXT only, valid UTF-8
  Result<std::optional<std::string>> opt_text(int i) const;  // NULL or TEXT
  // The same without a copy: valid until the statement steps again.
  Result<std::string_view> text_view(int i) const;
  Result<std::optional<std::string_view>> opt_text_view(int i) const;
  Result<int64_t> int64(int i) const;                    // INTEGER only
  Result<std::optional<int64_t>> opt_int64(int i) const;
  Result<bool> flag(int i) const;                        // INTEGER, 0 false
  Result<double> real(int i) const;                      // REAL, or INTEGER widened
  Result<std::optional<double>> opt_real(int i) const;

 private:
  Error column_type_error(int i) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  sqlite3_stmt** slot_;
  std::optional<Error> failed_;
};

// The open connection; reached only while the database lock is held.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements, stopping at the first failure.
  Result<void> execute_batch(std::string_view sql);
  // Compiles `sql`, or hands out the statement kept for the same text, so that a fixed
  // text is compiled once per connection; values go in as bound parameters.
  Result<Statement> prepare(std::string_view sql);
  // Runs one fixed statement that gives no rows (BEGIN, COMMIT, a savepoint), compiled
  // once: the per-file writes run several of them each.
  Result<void> run(std::string_view sql);
  // Runs a batch inside BEGIN IMMEDIATE … COMMIT; on failure rolls back.
  Result<void> execute_batch_in_transaction(std::string_view sql);
  // Runs `fn` inside one transaction: committed when it succeeds, rolled back otherwise.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn()) {
    if (auto b = run("BEGIN IMMEDIATE;"); !b) return b.error();
    auto r = fn();
    if (r) {
      if (auto c = run("COMMIT;"); !c) {
        (void)run("ROLLBACK;");
        return c.error();
      }
    } else {
      (void)run("ROLLBACK;");
    }
    return r;
  }

  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string last_error() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }

 private:
  // Looked up by the text as given, with no copy of it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Enough for every fixed statement; texts built per call beyond it are finalized.
  static constexpr size_t STATEMENT_CACHE_SIZE = 96;
  sqlite3* db_;
  // Each text's kept statement, null while it is in use. A text keeps its slot for the
  // connection's life, so a statement in use can point at it.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
};

// The connection together with its lock; shared by reference count.
//
// Writes of the per-file steps go through `write`, which lets the writes of tasks queued
// one behind another share one commit (one WAL sync, each shared page encrypted and
// written once): each runs in a savepoint of its own inside one transaction, and each
// writer resumes only once the commit that holds its write is durable, so nothing a
// writer goes on to do (a service call above all) runs ahead of its write. The
// transaction commits when the lock is given up with no one waiting for it, after
// GROUP_HOLDS_MAX holds of the lock (writes and reads, so a stream of readers cannot keep
// writers waiting), or before anyone takes the lock with `lock()`.
//
// A shared commit is made durable after the lock is given up, by one flush of the WAL
// file (fdatasync), rather than by the engine inside COMMIT: the next group's statements
// run while the disk flushes, where the engine's own sync kept the lock for the whole
// flush. Its transaction runs with synchronous = NORMAL, which in WAL mode keeps the file
// consistent at a power cut (the engine still syncs around each checkpoint) and leaves
// only durability to the flush; every other transaction keeps the engine's full sync.
class Database {
 public:
  class Lock {
   public:
    Lock(AsyncMutex::Guard g, Connection* c, Database* owner) : guard_(std::move(g)), conn_(c), owner_(owner) {}
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        guard_ = std::move(o.guard_);
        conn_ = o.conn_;
        owner_ = o.owner_;
      }
      return *this;
    }
    ~Lock() { release(); }
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }

   private:
    void release() {
      if (!guard_.owns()) return;
      auto closed = owner_->end_of_hold();
      guard_.release();
      owner_->make_durable(std::move(closed));
    }
    AsyncMutex::Guard guard_;
    Connection* conn_;
    Database* owner_;
  };

  // `path` and `key` (the text of a key pragma's value) let open_reader key a second
  // connection to the same file; a Database without them has none.
  explicit Database(std::unique_ptr<Connection> conn, std::filesystem::path path = {}, std::string key = {})
      : conn_(std::move(conn)), path_(std::move(path)), key_(std::move(key)) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A read-only connection of its own to the same file, for one long read (the CSV
  // export): in WAL mode it reads one snapshot while the main connection goes on
  // writing, and it needs neither the lock nor blocks anyone who waits for it. It is
  // keyed with the page key the main connection derived, so opening it is cheap but for
  // a file that was new at open (its first reader derives the key again, CPU-heavy):
  // call it on the blocking pool.
  Result<std::unique_ptr<Connection>> open_reader() const;

  // The kept reader connection, lent to one user at a time, so that one export after
  // another keys a connection once; release_memory closes it. A user that comes while it
  // is lent gets a connection of its own, closed after use. Given back with no read
  // transaction left open, so it never holds back a checkpoint of the log.
  class Reader {
   public:
    Reader(std::unique_ptr<Connection> conn, Database* owner) : conn_(std::move(conn)), owner_(owner) {}
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) = delete;
    ~Reader();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    std::unique_ptr<Connection> conn_;
    Database* owner_;
  };
  // Blocking when it has to open one: call it on the blocking pool.
  Result<Reader> take_reader();

  // Uses of the database so far (holds of the lock, readers given back): a caller that
  // sees the same number twice knows nothing used it in between.
  uint64_t activity() const { return activity_.load(std::memory_order_relaxed); }
  // Gives back what the connections keep between statements: the main connection's
  // cache of decrypted pages (refilled from the file as statements need it) and the kept
  // reader, closed. Waits for the lock.
  Task<void> release_memory();

  // The connection alone: any shared commit still open is committed first, so the holder
  // may run its own transactions and autocommit statements as on a quiet connection.
  Task<Lock> lock() {
    auto g = co_await mutex_.lock();
    close_group_now();
    co_return Lock(std::move(g), conn_.get(), this);
  }
  std::optional<Lock> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    close_group_now();
    return Lock(std::move(*g), conn_.get(), this);
  }
  // For statements that only read: they may run inside a shared commit still open, and
  // see the writes it holds (made on this connection, durable before their writers go on).
  // Nothing may be written through it.
  Task<Lock> lock_to_read() {
    auto g = co_await mutex_.lock();
    co_return Lock(std::move(g), conn_.get(), this);
  }

  // Runs `fn(connection)`, which gives a Result, as one write that may share its commit
  // (see above). `fn` runs statements only, no transaction of its own; a failed `fn` has
  // its own statements undone and is answered at once. A commit that fails fails every
  // write it held.
  template <class F>
  auto write(F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto g = co_await mutex_.lock();
    auto group = join_group();
    if (!group) co_return R(std::move(group).error());
    if (auto s = conn_->run("SAVEPOINT grouped_write;"); !s) {
      fail_group(s.error());
      co_return R(std::move(s).error());
    }
    std::optional<R> r(fn(*conn_));
    if (auto s = end_savepoint(static_cast<bool>(*r)); !s) {
      fail_group(s.error());
      co_return R(std::move(s).error());
    }
    activity_.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<CommitGroup> closed;
    if (++group_holds_ >= GROUP_HOLDS_MAX || mutex_.waiting() == 0) closed = close_group();
    g.release();
    make_durable(std::move(closed));
    if (!*r) co_return std::move(*r);
    if (auto committed = co_await (*group)->committed(); !committed) co_return R(std::move(committed).error());
    co_return std::move(*r);
  }

  // A burst of files (64 in flight, some fourteen holds each) shares a commit among a
  // score of them: their rows' pages are encrypted and written once for all, and a writer
  // still waits only for a few milliseconds of other holds.
  static constexpr size_t GROUP_HOLDS_MAX = 256;

  // Tasks queued for the lock.
  size_t waiting_for_lock() { return mutex_.waiting(); }

 private:
  // The writers of one shared commit, resumed on their own executors with its outcome.
  class CommitGroup {
   public:
    explicit CommitGroup(std::shared_ptr<const Fd> wal) : wal(std::move(wal)) {}
    void finish(std::optional<Error> failure);
    Task<Result<void>> committed();
    // The WAL file to flush once it is committed (kept open for the flush even if the
    // engine has made a new one meanwhile); none when the engine syncs at commit.
    const std::shared_ptr<const Fd> wal;

   private:
    std::mutex m_;
    bool done_ = false;
    std::optional<Error> failure_;
    std::vector<Resume> waiters_;
  };

  // All below but make_durable run with the lock held.
  Result<std::shared_ptr<CommitGroup>> join_group();
  Result<void> end_savepoint(bool keep);
  // Commits the open group; answers it when it still needs its flush, which the caller
  // makes with make_durable once it has given up the lock.
  [[nodiscard]] std::shared_ptr<CommitGroup> close_group();
  // Commits and flushes the open group with the lock held, for a holder that runs its
  // own transactions next, and at the end.
  void close_group_now() { make_durable(close_group()); }
  void fail_group(const Error& e);
  void restore_full_sync(const CommitGroup& group);
  [[nodiscard]] std::shared_ptr<CommitGroup> end_of_hold() {
    activity_.fetch_add(1, std::memory_order_relaxed);
    if (group_ && (++group_holds_ >= GROUP_HOLDS_MAX || mutex_.waiting() == 0)) return close_group();
    return nullptr;
  }
  // The WAL file for the flushes, opened at the first shared commit and again if the
  // engine made a new one; none while there is none, or after a flush failed (the engine
  // syncs at commit again).
  std::shared_ptr<const Fd> wal_for_flush();
  // Flushes a committed group's WAL and resumes its writers with the outcome. No lock
  // needed.
  void make_durable(std::shared_ptr<CommitGroup> group);
  void give_back_reader(std::unique_ptr<Connection> conn);

  AsyncMutex mutex_;
  std::unique_ptr<Connection> conn_;
  std::filesystem::path path_;
  std::string key_;  // wiped when the Database goes
  std::shared_ptr<CommitGroup> group_;  // the open shared commit, if any
  std::shared_ptr<const Fd> wal_;
  std::atomic<bool> flush_failed_{false};  // set by make_durable, outside the lock
  size_t group_holds_ = 0;  // holds of the lock since the open shared commit began
  std::atomic<uint64_t> activity_{0};
  std::mutex reader_m_;
  std::unique_ptr<Connection> kept_reader_;  // guarded by reader_m_
};

using DatabasePtr = std::shared_ptr<Database>;

// A shared commit that is in the file but whose flush to the disk failed (the system's
// text as its cause): every later read sees its writes, though a power cut may yet undo
// them. Its writers are failed with it all the same.
inline constexpr const char* FLUSH_FAILED_MESSAGE = "Failed to flush the database to disk";
// Whether a write failed only at that flush: the write stands in the database.
bool is_flush_failure(const Error& failure);

inline constexpr int DB_BUSY_TIMEOUT_MS = 5000;
inline constexpr int DB_CACHE_KIB = 64 * 1024;  // the main connection's decrypted pages
inline constexpr int READER_CACHE_KIB = 512;     // the reader's
inline constexpr const char* DB_FILE_NAME = "quorvik.db";

// The fixed texts of the key derivation and of the vault password hash. Changing any of
// them locks every user out of their data: the golden test pins the derived key.
namespace key_texts {
inline constexpr std::string_view IDENTIFIER = "quorvik-desktop/database-key/v01:";
inline constexpr std::string_view SALT = ":quorvik-ledger-salt-2024";
inline constexpr std::string_view TAG = "quorvik-local-key-tag1";
inline constexpr std::string_view HOST_FALLBACK = "unknown-host";
inline constexpr std::string_view USER_FALLBACK = "unknown-user";
inline constexpr std::string_view VAULT_DOMAIN = "quorvik-desktop.vault-password-hash:1";

constexpr bool is_fallback_shape(std::string_view s) {
  int hyphens = 0;
  for (char c : s) {
    if (c == '-') ++hyphens;
    else if (c < 'a' || c > 'z') return false;
  }
  return hyphens == 1;
}
static_assert(IDENTIFIER.size() == 33 && IDENTIFIER.back() == ':');
static_assert(SALT.size() == 25 && SALT.front() == ':');
static_assert(TAG.size() == 22);
static_assert(HOST_FALLBACK.size() == 12 && is_fallback_shape(HOST_FALLBACK));
static_assert(USER_FALLBACK.size() == 12 && is_fallback_shape(USER_FALLBACK));
static_assert(VAULT_DOMAIN.size() == 37);
}  // namespace key_texts

// Key derivation from the host name and the user name (both with silent fallbacks).
std::string derive_db_key();
std::string derive_db_key_from(std::string_view host, std::string_view user);
std::string current_host_name();  // gethostname, else the fallback
std::string current_user_name();  // USERNAME, then USER, then the fallback
// The key pragma: PRAGMA key = "x'<128 hex digits of the key text>'";
std::string key_pragma(std::string_view key);

Result<void> apply_db_key(Connection& conn, std::string_view key);
// Opens (creating when missing) and keys the file, then the three pragmas.
Result<DatabasePtr> open_database(const std::filesystem::path& path, std::string_view key);
// Whether a failure (or one of its causes) is the engine's "file is not a database": the
// key does not open the file, or the file is damaged.
bool is_not_a_database(const Error& failure);

// 32 bytes for the vault facility: SHA-256(SHA-256(domain ‖ password) ‖ tag).
std::array<unsigned char, 32> hash_vault_password(std::string_view password);

}  // namespace quorvik
