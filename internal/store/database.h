// The thin SQL layer the table stores are written against: bound parameter
// values, result rows with typed getters, and Querier, the statement runner
// shared by Store (pooled, any thread) and Tx (one connection, one thread).
//
// Statements are written with `?` placeholders; the Querier rebinds them to
// $1, $2, ... just before they run. Values always travel as bound parameters,
// never inside the SQL text. Results are read whole, so a Rows value holds no
// connection and needs no closing.
//
//   Result<int64_t> n = store.Exec(ctx, "UPDATE t SET a = ? WHERE id = ?", a, id);
//   Result<Rows> rows = store.Query(ctx, "SELECT id, n FROM t WHERE w = ?", ws);
//   for (const Row& row : *rows) { std::string id; int64_t n; VELMAR_RETURN_IF_ERROR(row.Scan(&id, &n)); }
//   Result<Row> row = store.QueryRow(ctx, "SELECT ...", id);
//   if (base::Is(row.error(), kErrNoRows)) return ...not found...;
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"

struct pg_result;

namespace velmar::store {

using base::Error;
using base::Result;

// A single-row query that found nothing. Callers map it to their own
// not-found error.
inline const base::ErrorKind kErrNoRows{"sql: no rows in result set"};
// Database errors that callers act on, recognised by SQLSTATE (23505, 42701)
// so a server speaking another language is understood as well.
inline const base::ErrorKind kErrUniqueViolation{"unique violation"};
inline const base::ErrorKind kErrDuplicateColumn{"duplicate column"};
// A statement that waited for a row or table lock longer than the store's
// lock timeout (SQLSTATE 55P03); nothing of it was done.
inline const base::ErrorKind kErrLockTimeout{"store: lock wait timed out"};
// The server could not be reached or the connection broke under the
// statement (connect failures, SQLSTATE classes 08 and 57P01-57P03): the
// same statement may succeed once the server is back.
inline const base::ErrorKind kErrUnreachable{"store: database unreachable"};
// False from a statement that found the server unreachable until one
// reaches it again; process-wide, read by the reply mapping and by the
// loops that wait for the database to return.
bool DatabaseReachable();
// A text argument holding a NUL byte, which the driver would silently cut
// there. Refused before the statement is sent.
inline const base::ErrorKind kErrTextHoldsNul{"store: text holds a NUL byte"};

// A bound statement parameter: NULL, text, integer, flag, real or bytes.
// Integers and texts are sent in text form with the type left to the
// server, as a column or operator around the placeholder decides; flags are
// sent as 1/0 (INTEGER flag columns take them as they are); bytes are sent
// as bytea.
class Param {
 public:
  Param(std::nullptr_t) : null_(true) {}  // NOLINT: implicit by design
  Param(std::nullopt_t) : null_(true) {}  // NOLINT
  Param(std::string_view v) : text_(v) {}  // NOLINT
  Param(const std::string& v) : text_(v) {}  // NOLINT
  Param(std::string&& v) : text_(std::move(v)) {}  // NOLINT
  Param(const char* v) : text_(v ? v : ""), null_(v == nullptr) {}  // NOLINT
  Param(bool v) : text_(v ? "1" : "0") {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T v) : text_(std::to_string(v)) {}  // NOLINT
  Param(double v);  // NOLINT
  template <typename T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}  // NOLINT

  static Param Bytes(std::string raw) {
    Param p(std::move(raw));
    p.binary_ = true;
    return p;
  }

  bool is_null() const { return null_; }
  bool is_binary() const { return binary_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool null_ = false;
  bool binary_ = false;
};

namespace detail {
struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using ResultPtr = std::shared_ptr<pg_result>;
}  // namespace detail

// One row of a result. Cheap to copy; keeps its result alive. Getters take
// the 0-based column index; NULL reads as "", 0, false or no value.
class Row {
 public:
  Row() = default;
  int Columns() const;
  bool IsNull(int col) const;
  std::string_view TextView(int col) const;
  std::string Text(int col) const { return std::string(TextView(col)); }
  int64_t Int64(int col) const;  // 0 when NULL or not a number
  std::optional<int64_t> NullableInt64(int col) const;
  bool Flag(int col) const;  // an integer flag: true unless 0 (or 't' for a boolean)
  double Double(int col) const;
  std::string Bytes(int col) const;  // a bytea column's raw bytes

  // Reads the columns in order into the given pointers (std::string,
  // std::optional<std::string>, int64_t, int, bool as a flag, double,
  // std::optional<int64_t>). Fails when the count differs or a number column
  // holds no number.
  template <typename... T>
  base::Error Scan(T*... out) const {
    if (static_cast<int>(sizeof...(T)) != Columns()) return ScanCountError(sizeof...(T));
    int col = 0;
    base::Error err;
    ((err ? void() : void(err = ScanOne(col++, out))), ...);
    return err;
  }

 private:
  friend class Rows;
  friend class Querier;
  Row(detail::ResultPtr r, int i) : result_(std::move(r)), index_(i) {}
  base::Error ScanCountError(size_t want) const;
  base::Error ScanOne(int col, std::string* out) const;
  base::Error ScanOne(int col, std::optional<std::string>* out) const;
  base::Error ScanOne(int col, int64_t* out) const;
  base::Error ScanOne(int col, int* out) const;
  base::Error ScanOne(int col, bool* out) const;
  base::Error ScanOne(int col, double* out) const;
  base::Error ScanOne(int col, std::optional<int64_t>* out) const;

  detail::ResultPtr result_;
  int index_ = 0;
};

// The rows of a query, read whole. Iterate with range-for or index.
class Rows {
 public:
  Rows() = default;
  size_t size() const;
  bool empty() const { return size() == 0; }
  Row operator[](size_t i) const { return Row(result_, static_cast<int>(i)); }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = Row;
    iterator() = default;
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    iterator(const Rows* r, size_t i) : rows_(r), i_(i) {}
    const Rows* rows_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  friend class Querier;
  explicit Rows(detail::ResultPtr r) : result_(std::move(r)) {}
  detail::ResultPtr result_;
};

// Runs statements. Store and Tx are Queriers, so a helper taking a
// `Querier&` works inside and outside a transaction. Every call takes the
// caller's context: a cancelled or expired context stops a waiting or
// running statement and the call returns the context's error. A text
// argument holding a NUL byte fails the call (kErrTextHoldsNul) before
// anything is sent; bytes (Param::Bytes) may hold any value.
class Querier {
 public:
  virtual ~Querier() = default;

  // The number of rows the statement changed.
  Result<int64_t> ExecParams(const base::Context& ctx, std::string_view sql,
                             std::span<const Param> params);
  Result<Rows> QueryParams(const base::Context& ctx, std::string_view sql,
                           std::span<const Param> params);
  // The first row, or an error of kind kErrNoRows.
  Result<Row> QueryRowParams(const base::Context& ctx, std::string_view sql,
                             std::span<const Param> params);

  template <typename... A>
  Result<int64_t> Exec(const base::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Param, sizeof...(A)> p{Param(args)...};
    return ExecParams(ctx, sql, p);
  }
  template <typename... A>
  Result<Rows> Query(const base::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Param, sizeof...(A)> p{Param(args)...};
    return QueryParams(ctx, sql, p);
  }
  template <typename... A>
  Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, const A&... args) {
    const std::array<Param, sizeof...(A)> p{Param(args)...};
    return QueryRowParams(ctx, sql, p);
  }

 protected:
  // Runs an already rebound statement.
  virtual Result<detail::ResultPtr> Run(const base::Context& ctx, const std::string& sql,
                                        std::span<const Param> params) = 0;
};

}  // namespace velmar::store
