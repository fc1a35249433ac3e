#pragma once
// The one encrypted SQLite (SQLCipher) connection of the program, behind one FIFO
// asynchronous mutex. Every statement takes the lock; code that holds it never takes
// it again and never holds it across a service call or a sleep.

#include "platform/async_mutex.h"
#include "util/result.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// A prepared statement, finalized when it goes. Parameters are numbered from 1.
// Once a step fails the statement is spent: later steps return the same error without
// touching the engine again.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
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
  Result<int64_t> int64(int i) const;                    // INTEGER only
  Result<std::optional<int64_t>> opt_int64(int i) const;
  Result<bool> flag(int i) const;                        // INTEGER, 0 false
  Result<double> real(int i) const;                      // REAL, or INTEGER widened
  Result<std::optional<double>> opt_real(int i) const;

 private:
  Error column_type_error(int i) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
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
  Result<Statement> prepare(std::string_view sql);
  // Runs a batch inside BEGIN IMMEDIATE … COMMIT; on failure rolls back.
  Result<void> execute_batch_in_transaction(std::string_view sql);
  // Runs `fn` inside one transaction: committed when it succeeds, rolled back otherwise.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn()) {
    if (auto b = execute_batch("BEGIN IMMEDIATE;"); !b) return b.error();
    auto r = fn();
    if (r) {
      if (auto c = execute_batch("COMMIT;"); !c) {
        (void)execute_batch("ROLLBACK;");
        return c.error();
      }
    } else {
      (void)execute_batch("ROLLBACK;");
    }
    return r;
  }

  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string last_error() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
};

// The connection together with its lock; shared by reference count.
class Database {
 public:
  class Lock {
   public:
    Lock(AsyncMutex::Guard g, Connection* c) : guard_(std::move(g)), conn_(c) {}
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }

   private:
    AsyncMutex::Guard guard_;
    Connection* conn_;
  };

  // `path` and `key` let open_reader key a second connection to the same file; a
  // Database without them has none.
  explicit Database(std::unique_ptr<Connection> conn, std::filesystem::path path = {}, std::string key = {})
      : conn_(std::move(conn)), path_(std::move(path)), key_(std::move(key)) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A read-only connection of its own to the same file, for one long read (the CSV
  // export): in WAL mode it reads one snapshot while the main connection goes on
  // writing, and it needs neither the lock nor blocks anyone who waits for it. Keying it
  // derives the page key again (CPU-heavy): call it on the blocking pool.
  Result<std::unique_ptr<Connection>> open_reader() const;

  Task<Lock> lock() {
    auto g = co_await mutex_.lock();
    co_return Lock(std::move(g), conn_.get());
  }
  std::optional<Lock> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Lock(std::move(*g), conn_.get());
  }

 private:
  AsyncMutex mutex_;
  std::unique_ptr<Connection> conn_;
  std::filesystem::path path_;
  std::string key_;  // wiped when the Database goes
};

using DatabasePtr = std::shared_ptr<Database>;

inline constexpr int DB_BUSY_TIMEOUT_MS = 5000;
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

// 32 bytes for the vault facility: SHA-256(SHA-256(domain ‖ password) ‖ tag).
std::array<unsigned char, 32> hash_vault_password(std::string_view password);

}  // namespace quorvik
