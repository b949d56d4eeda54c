// Error values and Result<T>.
//
// An Error is a value: empty (no error) or an immutable chain of messages, each
// optionally tagged with a sentinel kind. Wrapping prefixes the text with a
// component and step ("session: open \"x\": cause") while keeping the cause, so
// Is(err, kind) matches a sentinel anywhere in the chain. Errors are cheap to
// copy (shared, immutable) and safe to pass between threads.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmar::base {

// A sentinel condition. Define each once as an `inline const ErrorKind` and
// compare by identity; the text is what the sentinel itself prints.
struct ErrorKind {
  std::string_view text;
};

// Sentinels shared by every package.
inline const ErrorKind kErrCanceled{"context canceled"};
inline const ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind kErrClosed{"closed"};

class Error {
 public:
  Error() = default;  // no error

  // A plain error with the given text.
  static Error New(std::string text);
  // The sentinel itself: prints the kind's text.
  static Error Of(const ErrorKind& kind);
  // An error of the given kind with its own text.
  static Error Of(const ErrorKind& kind, std::string text);
  // "prefix: cause". Wrapping no error gives no error.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error whose full text is given (it already contains the cause's text
  // somewhere) but which keeps the cause for Is().
  static Error WithCause(std::string text, const Error& cause);
  // WithCause with a kind on the outer link: a classified failure (say, a
  // coding CLI's "cancelled") that keeps the error it came from.
  static Error OfWithCause(const ErrorKind& kind, std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Message() const;
  // The kind of this link of the chain, if any.
  const ErrorKind* Kind() const;
  // The wrapped cause (no error when this link wraps nothing).
  Error Cause() const;
  // Whether any link of the chain carries the kind.
  bool Is(const ErrorKind& kind) const;

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const ErrorKind& kind) { return err.Is(kind); }

// A value and/or an error. Most operations return either; some return a
// partial value together with an error, so both may be present.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (!error_) error_ = Error::New("internal: Result built from no error");
  }
  Result(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return !error_; }
  bool has_value() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & { return Checked(); }
  const T& value() const& { return const_cast<Result*>(this)->Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->Checked(); }
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }

 private:
  T& Checked() {
    if (!value_) std::abort();  // reading a value that is not there is a bug
    return *value_;
  }
  std::optional<T> value_;
  Error error_;
};

namespace detail {
inline const Error& ErrorOf(const Error& e) { return e; }
template <typename T>
const Error& ErrorOf(const Result<T>& r) { return r.error(); }
[[noreturn]] void MustFailed(const Error& err, const char* expr, const char* file, int line);
}  // namespace detail

}  // namespace velmar::base

// VELMAR_TRY(expr): for a Result, returns its error from the enclosing function
// or yields its value. VELMAR_TRY_WRAP(expr, "component: step") does the same
// and returns the error wrapped in that context ("component: step: cause").
// VELMAR_RETURN_IF_ERROR(expr) and VELMAR_RETURN_IF_ERROR_WRAP(expr, context):
// the same for a call that returns a bare Error. None of them aborts.
#define VELMAR_TRY(expr)                                             \
  ({                                                                 \
    auto&& velmar_try_result_ = (expr);                              \
    if (!velmar_try_result_.ok()) return velmar_try_result_.error(); \
    std::move(*velmar_try_result_);                                  \
  })

#define VELMAR_TRY_WRAP(expr, context)                                                                    \
  ({                                                                                                      \
    auto&& velmar_try_result_ = (expr);                                                                   \
    if (!velmar_try_result_.ok()) return ::velmar::base::Error::Wrap((context), velmar_try_result_.error()); \
    std::move(*velmar_try_result_);                                                                       \
  })

#define VELMAR_RETURN_IF_ERROR(expr)                                                    \
  do {                                                                                  \
    if (::velmar::base::Error velmar_check_err_ = (expr)) return velmar_check_err_;     \
  } while (0)

#define VELMAR_RETURN_IF_ERROR_WRAP(expr, context)                                       \
  do {                                                                                   \
    if (::velmar::base::Error velmar_check_err_ = (expr))                                \
      return ::velmar::base::Error::Wrap((context), velmar_check_err_);                  \
  } while (0)

// VELMAR_MUST(expr): marks the few places that cannot fail; aborts if they do.
#define VELMAR_MUST(expr)                                                 \
  ({                                                                      \
    auto&& velmar_must_result_ = (expr);                                  \
    if (!::velmar::base::detail::ErrorOf(velmar_must_result_).ok())       \
      ::velmar::base::detail::MustFailed(                                 \
          ::velmar::base::detail::ErrorOf(velmar_must_result_), #expr, __FILE__, __LINE__); \
    std::move(velmar_must_result_);                                       \
  })
