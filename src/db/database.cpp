#include "db/database.h"
#include "db/host_name.h"

#include "facilities/store.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <cstring>
#include <cstdlib>

// SQLCipher's own way of handing a keyed connection's key to another (its ATTACH and
// sqlcipher_export use it).
extern "C" void sqlcipherCodecGetKey(sqlite3* db, int nDb, void** zKey, int* nKey);

namespace quorvik {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error engine_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

auto db_logger() { return get_logger("quorvik_desktop_lib::db"); }

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), slot_(o.slot_), failed_(std::move(o.failed_)) {}

Statement::~Statement() {
  if (!stmt_) return;
  if (slot_ && !*slot_) {
    // A reset statement holds no read transaction open and no bound text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *slot_ = stmt_;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}
Statement& Statement::bind(int index, int64_t v) {
  sqlite3_bind_int64(stmt_, index, v);
  return *this;
}
Statement& Statement::bind(int index, double v) {
  sqlite3_bind_double(stmt_, index, v);
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  failed_.reset();
}

Result<bool> Statement::step() {
  if (failed_) return *failed_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  failed_ = engine_error(db_);
  return *failed_;
}

Result<int64_t> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Error Statement::column_type_error(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(column_type(i)), i,
                           name ? name : ""));
}

Result<std::string_view> Statement::text_view(int i) const {
  if (column_type(i) != SQLITE_TEXT) return column_type_error(i);
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  if (!is_valid_utf8(s)) return Error(fmt::format("Conversion error from type Text at index: {}, invalid utf-8", i));
  return s;
}

Result<std::string> Statement::text(int i) const {
  auto s = text_view(i);
  if (!s) return s.error();
  return std::string(*s);
}

Result<std::optional<std::string_view>> Statement::opt_text_view(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string_view>{};
  auto t = text_view(i);
  if (!t) return t.error();
  return std::optional<std::string_view>(*t);
}

Result<std::optional<std::string>> Statement::opt_text(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(i);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

Result<int64_t> Statement::int64(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return column_type_error(i);
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<int64_t>> Statement::opt_int64(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<int64_t>{};
  auto v = int64(i);
  if (!v) return v.error();
  return std::optional<int64_t>(*v);
}

Result<bool> Statement::flag(int i) const {
  auto v = int64(i);
  if (!v) return v.error();
  return *v != 0;
}

Result<double> Statement::real(int i) const {
  int t = column_type(i);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, i);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, i));
  return column_type_error(i);
}

Result<std::optional<double>> Statement::opt_real(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<double>{};
  auto v = real(i);
  if (!v) return v.error();
  return std::optional<double>(*v);
}

// ---- Connection ----

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_)
    if (stmt) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Error e(err ? err : sqlite3_errmsg(db_));
    sqlite3_free(err);
    return e;
  }
  return {};
}

Result<void> Connection::execute_batch_in_transaction(std::string_view sql) {
  return transaction([&] { return execute_batch(sql); });
}

Result<Statement> Connection::prepare(std::string_view sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end() && it->second) return Statement(db_, std::exchange(it->second, nullptr), &it->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return engine_error(db_);
  }
  // A text in use already (two live uses at once) gets a statement of its own, and the
  // first of the two to end is kept.
  if (it == statements_.end() && statements_.size() < STATEMENT_CACHE_SIZE)
    it = statements_.emplace(std::string(sql), nullptr).first;
  return Statement(db_, stmt, it != statements_.end() ? &it->second : nullptr);
}

Result<void> Connection::run(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  if (auto r = stmt->execute(); !r) return r.error();
  return {};
}

// ---- key ----

std::string current_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return std::string(key_texts::HOST_FALLBACK);
  buf[HOST_NAME_MAX] = '\0';
  return lossy_utf8(buf);
}

std::string current_user_name() {
  for (const char* var : {"USERNAME", "USER"}) {
    const char* v = std::getenv(var);
    if (v && is_valid_utf8(v)) return v;
  }
  return std::string(key_texts::USER_FALLBACK);
}

std::string derive_db_key_from(std::string_view host, std::string_view user) {
  Sha256 first;
  first.update(key_texts::IDENTIFIER);
  first.update(host);
  first.update(":");
  first.update(user);
  first.update(key_texts::SALT);
  auto d1 = first.finish();
  Sha256 second;
  second.update(d1);
  second.update(key_texts::TAG);
  return hex_lower(second.finish());
}

std::string derive_db_key() { return derive_db_key_from(current_host_name(), current_user_name()); }

std::optional<std::string> read_static_host_name(const std::filesystem::path& hostname_file) {
  std::ifstream in(hostname_file);
  std::string line;
  while (in && std::getline(in, line)) {
    const char* space = " \t\r\n\v\f";
    auto first = line.find_first_not_of(space);
    if (first == std::string::npos || line[first] == '#') continue;
    return lossy_utf8(line.substr(first, line.find_last_not_of(space) - first + 1));
  }
  return std::nullopt;
}

std::string static_host_name() { return read_static_host_name("/etc/hostname").value_or(current_host_name()); }

HostNames current_host_names() { return HostNames{static_host_name(), current_host_name()}; }

std::filesystem::path host_note_path(const std::filesystem::path& db_path) {
  return std::filesystem::path(db_path.string() + ".host");
}

std::string key_pragma(std::string_view key) {
  return fmt::format("PRAGMA key = \"x'{}'\";", hex_lower(as_bytes(key)));
}

std::array<unsigned char, 32> hash_vault_password(std::string_view password) {
  Sha256 first;
  first.update(key_texts::VAULT_DOMAIN);
  first.update(password);
  auto d1 = first.finish();
  Sha256 second;
  second.update(d1);
  second.update(key_texts::TAG);
  return second.finish();
}

namespace {

// Runs a key pragma; it holds key material, so our copy is wiped before it is freed.
Result<void> run_key_pragma(Connection& conn, std::string pragma) {
  auto r = conn.execute_batch(pragma);
  volatile char* p = pragma.data();
  for (size_t i = 0; i < pragma.size(); ++i) p[i] = 0;
  if (!r) return Error("Failed to set encryption key", r.error());
  return {};
}

}  // namespace

Result<void> apply_db_key(Connection& conn, std::string_view key) { return run_key_pragma(conn, key_pragma(key)); }

namespace {

// The key text that opens this connection's file on another connection: the page key as
// derived, with its salt ("x'…'" of 96 hex digits, which opens the file without deriving
// it again), or the passphrase as given while nothing has been read or written yet.
std::string key_for_another_connection(Connection& conn) {
  void* key = nullptr;
  int size = 0;
  sqlcipherCodecGetKey(conn.raw(), 0, &key, &size);
  return key && size > 0 ? std::string(static_cast<const char*>(key), static_cast<size_t>(size)) : std::string();
}

}  // namespace

Result<DatabasePtr> open_database(const std::filesystem::path& path, std::string_view key) {
  auto open_error = [&](Error cause) {
    return Error(fmt::format("Failed to open database at {}", path.string()), std::move(cause));
  };
  std::string file = path.string();
  if (file.find('\0') != std::string::npos) return open_error(Error("path contains NUL"));

  // Create the file private to the user before the engine opens it; the engine keeps
  // the mode for its -wal and -shm files.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return open_error(Error(std::strerror(errno)));
  ::close(fd);

  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;  // 0x8046
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  auto conn = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) return open_error(Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

  if (auto r = apply_db_key(*conn, key); !r) return r.error();
  if (auto r = conn->execute_batch("PRAGMA journal_mode = WAL;"); !r)
    return Error("Failed to set WAL journal mode", r.error());
  if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON;"); !r)
    return Error("Failed to enable foreign keys", r.error());
  if (auto r = conn->execute_batch(fmt::format("PRAGMA busy_timeout = {};", DB_BUSY_TIMEOUT_MS)); !r)
    return Error("Failed to set busy timeout", r.error());
  // Every page read from the file is decrypted and checked first; keeping more of them
  // decrypted lets a page far down a large history step its index in memory. It only
  // grows as pages are read: a small database never reaches it.
  if (auto r = conn->execute_batch(fmt::format("PRAGMA cache_size = -{};", DB_CACHE_KIB)); !r)
    return Error("Failed to set the page cache size", r.error());
  // Taken once the first pages were read (the pragmas above), so a reader opened later
  // skips the derivation.
  std::string reader_key = key_for_another_connection(*conn);
  return std::make_shared<Database>(std::move(conn), path, std::move(reader_key));
}

bool is_flush_failure(const Error& failure) {
  for (const Error* e = &failure; e; e = e->cause.get())
    if (e->message == FLUSH_FAILED_MESSAGE) return true;
  return false;
}

bool is_not_a_database(const Error& failure) {
  const std::string_view engine_text = sqlite3_errstr(SQLITE_NOTADB);
  for (const Error* e = &failure; e; e = e->cause.get())
    if (e->message == engine_text) return true;
  return false;
}

Database::~Database() {
  // Writes still waiting for their shared commit are kept: the same as had each
  // committed alone.
  close_group_now();
  volatile char* p = key_.data();
  for (size_t i = 0; i < key_.size(); ++i) p[i] = 0;
}

void Database::CommitGroup::finish(std::optional<Error> failure) {
  std::vector<Resume> waiters;
  {
    std::lock_guard l(m_);
    done_ = true;
    failure_ = std::move(failure);
    waiters.swap(waiters_);
  }
  for (auto& resume : waiters) resume();
}

Task<Result<void>> Database::CommitGroup::committed() {
  co_await suspend_with([this](Resume resume) {
    std::unique_lock l(m_);
    if (done_) {
      l.unlock();
      resume();
      return;
    }
    waiters_.push_back(std::move(resume));
  });
  std::lock_guard l(m_);
  if (failure_) co_return *failure_;
  co_return ok_result();
}

std::shared_ptr<const Fd> Database::wal_for_flush() {
  if (flush_failed_.load() || path_.empty()) return nullptr;
  // The engine keeps its log file while the connection is open; one it removed and made
  // anew is opened again, so that a flush never goes to a file the engine has left.
  struct stat st{};
  if (wal_ && ::fstat(wal_->get(), &st) == 0 && st.st_nlink > 0) return wal_;
  wal_.reset();
  // The engine made the file when it first read the database in WAL mode. Its entry in
  // the folder is flushed once, as the engine's full sync does for a new file.
  const std::filesystem::path wal = path_.string() + "-wal";
  Fd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return nullptr;
  Fd dir(::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok() || ::fsync(dir.get()) != 0) {
    // Left to the engine's own sync from now on, rather than tried at every commit.
    db_logger()->warn("The database's folder could not be flushed ({}); commits are synced one by one",
                      std::strerror(errno));
    flush_failed_.store(true);
    return nullptr;
  }
  wal_ = std::make_shared<const Fd>(std::move(fd));
  return wal_;
}

Result<std::shared_ptr<Database::CommitGroup>> Database::join_group() {
  if (group_) return group_;
  // The pragma acts when it is compiled, so it is never taken from the kept statements.
  auto wal = wal_for_flush();
  if (wal)
    if (auto r = conn_->execute_batch("PRAGMA synchronous = NORMAL;"); !r) return r.error();
  if (auto b = conn_->run("BEGIN IMMEDIATE;"); !b) {
    if (wal) (void)conn_->execute_batch("PRAGMA synchronous = FULL;");
    return b.error();
  }
  group_ = std::make_shared<CommitGroup>(wal);
  group_holds_ = 0;
  return group_;
}

Result<void> Database::end_savepoint(bool keep) {
  // Some failures (a full disk, an I/O error) end the whole transaction in the engine:
  // then the writes before this one are gone too.
  if (sqlite3_get_autocommit(conn_->raw())) return Error("The shared commit was rolled back");
  if (!keep)
    if (auto r = conn_->run("ROLLBACK TO grouped_write;"); !r) return r;
  return conn_->run("RELEASE grouped_write;");
}

// Every transaction but a shared commit's runs with the engine's full sync.
void Database::restore_full_sync(const CommitGroup& group) {
  if (!group.wal) return;
  if (auto r = conn_->execute_batch("PRAGMA synchronous = FULL;"); !r) {
    // Then no more commits are left to a flush of ours either: the next group runs as
    // this connection now is.
    db_logger()->error("Could not restore the database's full sync: {}", r.error());
    flush_failed_.store(true);
  }
}

std::shared_ptr<Database::CommitGroup> Database::close_group() {
  if (!group_) return nullptr;
  auto group = std::move(group_);
  group_holds_ = 0;
  std::optional<Error> failure;
  if (auto c = conn_->run("COMMIT;"); !c) {
    failure = c.error();
    (void)conn_->run("ROLLBACK;");
  }
  restore_full_sync(*group);
  if (failure || !group->wal) {
    group->finish(std::move(failure));
    return nullptr;
  }
  return group;
}

void Database::make_durable(std::shared_ptr<CommitGroup> group) {
  if (!group) return;
  int rc;
  while ((rc = ::fdatasync(group->wal->get())) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    group->finish(std::nullopt);
    return;
  }
  // The writes are in the file but may not be on the disk: their writers are told, and
  // later commits are synced by the engine, which reports such a failure at commit.
  Error failure(FLUSH_FAILED_MESSAGE, errno_error());
  flush_failed_.store(true);
  db_logger()->error("{}", failure);
  group->finish(std::move(failure));
}

void Database::fail_group(const Error& e) {
  if (!group_) return;
  auto group = std::move(group_);
  group_holds_ = 0;
  if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->run("ROLLBACK;");
  restore_full_sync(*group);
  group->finish(e);
}

Result<std::unique_ptr<Connection>> Database::open_reader() const {
  if (path_.empty()) return Error("No database file to read from");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK)
    return Error(fmt::format("Failed to open database at {}", path_.string()),
                 Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  if (auto r = run_key_pragma(*conn, fmt::format("PRAGMA key = \"{}\";", key_)); !r) return r.error();
  if (auto r = conn->execute_batch(fmt::format("PRAGMA busy_timeout = {};", DB_BUSY_TIMEOUT_MS)); !r)
    return Error("Failed to set busy timeout", r.error());
  // One pass in order over the rows: a page is seldom read twice, so a small cache does.
  if (auto r = conn->execute_batch(fmt::format("PRAGMA cache_size = -{};", READER_CACHE_KIB)); !r)
    return Error("Failed to set the page cache size", r.error());
  return conn;
}

Result<Database::Reader> Database::take_reader() {
  {
    std::lock_guard l(reader_m_);
    if (kept_reader_) return Reader(std::move(kept_reader_), this);
  }
  auto conn = open_reader();
  if (!conn) return std::move(conn).error();
  return Reader(std::move(*conn), this);
}

Database::Reader::~Reader() {
  if (!conn_) return;
  // A snapshot left open would keep the log from being checkpointed for as long as the
  // connection is kept.
  if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->run("ROLLBACK;");
  owner_->give_back_reader(std::move(conn_));
}

void Database::give_back_reader(std::unique_ptr<Connection> conn) {
  activity_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard l(reader_m_);
  if (!kept_reader_) kept_reader_ = std::move(conn);
}

Task<void> Database::release_memory() {
  std::unique_ptr<Connection> reader;
  {
    std::lock_guard l(reader_m_);
    reader = std::move(kept_reader_);
  }
  reader.reset();
  auto lock = co_await lock_to_read();
  // Only pages no statement holds go; the pages of an open write stay.
  sqlite3_db_release_memory(lock->raw());
}

namespace {

// The noted host name: nullopt when there is no note (or an empty one).
Result<std::optional<std::string>> read_host_note(const std::filesystem::path& note) {
  std::ifstream in(note, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(note, ec) && !ec) return std::optional<std::string>();
    return Error(fmt::format("cannot read {}", note.string()));
  }
  std::string name((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Error(fmt::format("cannot read {}", note.string()));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(name));
}

bool has_content(const std::filesystem::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

Result<DatabasePtr> open_database_for_host(const std::filesystem::path& path, const HostNames& hosts,
                                           std::string_view user) {
  auto open_error = [&](Error cause) {
    return Error(fmt::format("Failed to open database at {}", path.string()), std::move(cause));
  };
  const auto note = host_note_path(path);
  auto noted = read_host_note(note);
  if (!noted) return open_error(std::move(noted).error());
  if (*noted) return open_database(path, derive_db_key_from(**noted, user));

  if (!has_content(path) && !has_content(path.string() + "-wal")) {
    // Noted first, so a database never exists without its note. The note is the name
    // and a line feed.
    if (auto w = write_file_atomic(note, hosts.static_name + "\n"); !w) return open_error(std::move(w).error());
    return open_database(path, derive_db_key_from(hosts.static_name, user));
  }
  auto db = open_database(path, derive_db_key_from(hosts.running_name, user));
  if (db) {
    if (auto w = write_file_atomic(note, hosts.running_name + "\n"); !w)
      db_logger()->warn("The database's host name could not be noted: {}", w.error().message);
  }
  return db;
}

}  // namespace quorvik
