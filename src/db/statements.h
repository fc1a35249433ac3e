#pragma once
// The statement helpers that every repository (profile_repository.h, folder_repository.h,
// history_repository.h, settings_repository.h, vendor_average_repository.h,
// failed_archive_repository.h) runs its queries through.
//
// Every repository holds a clone of the shared Database handle and nothing else. Every
// operation is a coroutine: it takes the database lock for its statement (or its short
// group of statements), prepares each statement when it runs and finalizes it before the
// lock is released, and never calls another operation while it holds the lock. Values are
// always bound as numbered parameters; only column names and LIMIT/OFFSET numbers are
// ever written into statement text.
//
// Reading is strict by storage class: a text column must hold valid UTF-8 TEXT, an
// integer or flag column an INTEGER (a flag is true when not 0), a float column a REAL or
// an INTEGER (widened). A list leaves out a row that breaks these rules; a failure while
// stepping ends the list with the rows read so far (a failed statement is never stepped
// again). A single-row lookup with a message of its own fails with that message alone,
// the database error attached as its cause.
//
// Arguments are taken by value so that an operation can be awaited after the caller's
// temporaries are gone.

#include "db/database.h"
#include "platform/runtime.h"
#include "util/log.h"
#include "util/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvik {

// ---------------------------------------------------------------------------------------
// The database layer's "no row" outcome of a one-row query.

inline constexpr std::string_view NO_ROWS_MESSAGE = "Query returned no rows";
inline Error no_rows_error() { return Error(std::string(NO_ROWS_MESSAGE)); }
inline bool is_no_rows(const Error& e) { return e.message == NO_ROWS_MESSAGE; }

// The repositories' one logger.
inline const std::shared_ptr<spdlog::logger>& repo_log() {
  static auto log = get_logger("quorvik_desktop_lib::db::repositories");
  return log;
}

// Evaluates a Result expression; on failure returns its error from the enclosing function.
#define TRY_INTO(var, expr)                               \
  auto var##_result = (expr);                             \
  if (!var##_result) return std::move(var##_result).error(); \
  auto var = std::move(*var##_result)

template <class... A>
Result<Statement> prepare_bound(Connection& c, std::string_view sql, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return st.error();
  int i = 1;
  (st->bind(i++, args), ...);
  return st;
}

// Runs a one-row query and reads its first row; no row gives no_rows_error().
template <class Reader, class... A>
auto query_one(Connection& c, std::string_view sql, Reader read, const A&... args)
    -> decltype(read(std::declval<const Statement&>())) {
  TRY_INTO(st, prepare_bound(c, sql, args...));
  TRY_INTO(has_row, st.step());
  if (!has_row) return no_rows_error();
  return read(st);
}

// Runs a statement to its end.
template <class... A>
Result<int64_t> execute(Connection& c, std::string_view sql, const A&... args) {
  TRY_INTO(st, prepare_bound(c, sql, args...));
  return st.execute();
}

// Steps through every row; rows that do not read are left out, a failed step ends the list.
template <class T, class Reader>
std::vector<T> collect_rows(Statement& st, Reader read) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) break;
    auto item = read(st);
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

// A list: a failed prepare is the database's error, everything after it is lenient.
template <class T, class Reader, class... A>
Result<std::vector<T>> query_list(Connection& c, std::string_view sql, Reader read, const A&... args) {
  TRY_INTO(st, prepare_bound(c, sql, args...));
  return collect_rows<T>(st, read);
}

inline Error with_message(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

// Binds `params` as ?1, ?2, ...
inline void bind_all(Statement& st, const std::vector<std::string>& params) {
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
}

// The next row that reads; nullopt at the end of the rows or after a failed step.
template <class Reader>
auto next_readable_row(Statement& st, Reader read) -> std::optional<std::decay_t<decltype(*read(st))>> {
  for (;;) {
    auto row = st.step();
    if (!row || !*row) return std::nullopt;
    if (auto item = read(st)) return std::move(*item);
  }
}

// The operations below that run a single statement take the lock, run it and give it
// back.

// One statement run to its end; its failure is the caller's.
template <class... A>
Task<Result<void>> execute_locked(DatabasePtr db, std::string sql, A... args) {
  auto lock = co_await db->lock();
  auto r = execute(*lock, sql, args...);
  if (!r) co_return std::move(r).error();
  co_return ok_result();
}

// One row read with `read`; any failure, no row included, is `failure` with the
// database's error as its cause.
template <class Reader, class... A>
auto query_one_locked(DatabasePtr db, std::string failure, std::string sql, Reader read, A... args)
    -> Task<decltype(read(std::declval<const Statement&>()))> {
  auto lock = co_await db->lock_to_read();
  auto r = query_one(*lock, sql, read, args...);
  if (!r) co_return with_message(std::move(failure), std::move(r).error());
  co_return std::move(r);
}

}  // namespace quorvik
