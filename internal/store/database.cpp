/*
 * Turns the text libpq returns into typed values and runs bound statements for the stores. Row's
 * getters and the ScanOne overloads read one cell of a shared result: the getters fall back to
 * zero, false or no value, while the numeric and flag scans report text they cannot read as an
 * error. Querier's three entry points follow one path, checking the text parameters, rebinding the
 * placeholders and calling the virtual Run, and differ in what they take from the result.
 */
#include "store/database.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/format.h"
#include "store/store.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// The whole text must be one number: from_chars stops at the first character it cannot use, so
// "12" gives 12 while "12x", " 12" and a value beyond 64 bits give no value.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The copy also supplies the terminating NUL strtod needs, which a string_view does not promise.
  std::string copy(s);  // strtod reads "Infinity" and "NaN" the way the server writes them
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return v;
}

}  // namespace

// fmt's default form is the shortest text that reads back as the same double, so 0.1 is sent as
// "0.1" and no precision is lost.
Param::Param(double v) : text_(fmt::format("{}", v)) {}

void detail::ResultDeleter::operator()(pg_result* r) const {
  if (r) PQclear(r);
}

// --- Row --------------------------------------------------------------------

int Row::Columns() const { return result_ ? PQnfields(result_.get()) : 0; }

// A row without a result, or a column outside the range, counts as NULL, so the getters that test
// this first never ask libpq for such a cell.
bool Row::IsNull(int col) const {
  return !result_ || col < 0 || col >= Columns() || PQgetisnull(result_.get(), index_, col);
}

// The view points into the libpq result, so it is valid only while some Row or Rows still shares
// that result.
std::string_view Row::TextView(int col) const {
  if (IsNull(col)) return {};
  return std::string_view(PQgetvalue(result_.get(), index_, col),
                          static_cast<size_t>(PQgetlength(result_.get(), index_, col)));
}

int64_t Row::Int64(int col) const { return ParseInt64(TextView(col)).value_or(0); }

// No value means either NULL or text that is not an integer; the optional ScanOne overload tells
// the two apart by returning an error for the second.
std::optional<int64_t> Row::NullableInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return ParseInt64(TextView(col));
}

bool Row::Flag(int col) const {
  std::string_view v = TextView(col);
  if (v == "t") return true;
  if (v == "f" || v.empty()) return false;
  auto n = ParseInt64(v);
  return n ? *n != 0 : false;
}

double Row::Double(int col) const { return ParseDouble(TextView(col)).value_or(0); }

std::string Row::Bytes(int col) const {
  if (IsNull(col)) return {};
  size_t n = 0;
  // The server sends bytea as escaped text, for example \x4142 for the two bytes "AB". The decoded
  // length comes back in n, so zero bytes inside the data survive the copy, and the buffer is
  // libpq's to free.
  unsigned char* raw = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), index_, col)), &n);
  if (!raw) return {};
  std::string out(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return out;
}

Error Row::ScanCountError(size_t want) const {
  return Error::New(fmt::format("store: scan: {} destinations for {} columns", want, Columns()));
}

namespace {
Error NotANumber(int col, std::string_view text) {
  return Error::New(fmt::format("store: scan column {}: {} is not a number", col, base::Quote(text)));
}
}  // namespace

Error Row::ScanOne(int col, std::string* out) const {
  *out = Text(col);
  return {};
}

Error Row::ScanOne(int col, std::optional<std::string>* out) const {
  if (IsNull(col)) {
    out->reset();
  } else {
    *out = Text(col);
  }
  return {};
}

Error Row::ScanOne(int col, int64_t* out) const {
  if (IsNull(col)) {
    *out = 0;
    return {};
  }
  auto v = ParseInt64(TextView(col));
  if (!v) return NotANumber(col, TextView(col));
  *out = *v;
  return {};
}

Error Row::ScanOne(int col, int* out) const {
  int64_t v = 0;
  VELMAR_RETURN_IF_ERROR(ScanOne(col, &v));
  *out = static_cast<int>(v);
  return {};
}

Error Row::ScanOne(int col, bool* out) const {
  std::string_view v = TextView(col);
  // Flag reads unknown text as false, so it is refused here first: "yes" is an error, while NULL
  // arrives as an empty view and becomes false.
  if (v != "t" && v != "f" && !v.empty() && !ParseInt64(v)) return NotANumber(col, v);
  *out = Flag(col);
  return {};
}

Error Row::ScanOne(int col, double* out) const {
  if (IsNull(col)) {
    *out = 0;
    return {};
  }
  auto v = ParseDouble(TextView(col));
  if (!v) return NotANumber(col, TextView(col));
  *out = *v;
  return {};
}

Error Row::ScanOne(int col, std::optional<int64_t>* out) const {
  // NULL is handled before delegating because the plain int64_t overload would turn it into 0.
  if (IsNull(col)) {
    out->reset();
    return {};
  }
  int64_t v = 0;
  VELMAR_RETURN_IF_ERROR(ScanOne(col, &v));
  *out = v;
  return {};
}

size_t Rows::size() const { return result_ ? static_cast<size_t>(PQntuples(result_.get())) : 0; }

// --- Querier ----------------------------------------------------------------

namespace {
const PostgresDialect kPostgres;

// Text parameters travel NUL-terminated, so the server would store only what
// comes before a NUL and the call would still succeed.
Error CheckTextParams(std::span<const Param> params) {
  for (const Param& p : params) {
    // Binary parameters are exempt because their bytes may include zeros.
    if (!p.is_null() && !p.is_binary() && p.text().find('\0') != std::string::npos) {
      return Error::Of(kErrTextHoldsNul);
    }
  }
  return Error();
}
}  // namespace

Result<int64_t> Querier::ExecParams(const Context& ctx, std::string_view sql,
                                    std::span<const Param> params) {
  VELMAR_RETURN_IF_ERROR(CheckTextParams(params));
  detail::ResultPtr res = VELMAR_TRY(Run(ctx, Rebind(kPostgres, sql), params));
  const char* n = PQcmdTuples(res.get());
  // PQcmdTuples gives the count as text, "3" for an UPDATE of three rows, and an empty string for
  // statements without a count, such as CREATE TABLE, which becomes 0.
  return (n && *n) ? ParseInt64(n).value_or(0) : int64_t{0};
}

Result<Rows> Querier::QueryParams(const Context& ctx, std::string_view sql,
                                  std::span<const Param> params) {
  VELMAR_RETURN_IF_ERROR(CheckTextParams(params));
  detail::ResultPtr res = VELMAR_TRY(Run(ctx, Rebind(kPostgres, sql), params));
  return Rows(std::move(res));
}

Result<Row> Querier::QueryRowParams(const Context& ctx, std::string_view sql,
                                    std::span<const Param> params) {
  VELMAR_RETURN_IF_ERROR(CheckTextParams(params));
  detail::ResultPtr res = VELMAR_TRY(Run(ctx, Rebind(kPostgres, sql), params));
  // The count is read before the result is moved into the Row. Further rows are ignored, so a
  // query that can match several needs its own ORDER BY to settle which comes first.
  if (PQntuples(res.get()) == 0) return Error::Of(kErrNoRows);
  return Row(std::move(res), 0);
}

}  // namespace velmar::store
