// What every tool of the package shares: the fixed file-tool errors, the
// decoding of a tool's JSON input into plain fields, and the binary test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmar::tools {

// The fixed errors of the file tools; callers wrap them with their name.
inline const base::ErrorKind kErrPathRequired{"file: path is required"};
inline const base::ErrorKind kErrPathIsDirectory{"file: path is a directory, not a file"};
inline const base::ErrorKind kErrContentTooLarge{"file: content exceeds 10 MiB cap"};
inline const base::ErrorKind kErrBinaryContent{"file: binary content not supported (use bash for hex dump)"};
// A named pipe, device or socket: never opened by the file tools, so a call
// cannot block on it or take input meant for someone else. The message names
// the kind ("file: path is a named pipe (FIFO), not a regular file").
inline const base::ErrorKind kErrNotRegularFile{"file: path is not a regular file"};

// Largest file the file tools read or write whole.
inline constexpr int64_t kFileMaxBytes = 10485760;

namespace detail {

// Decodes a tool input the ordinary JSON way: the input must be one object
// (or null, which sets nothing);
// unknown keys are ignored; an absent key or null leaves the field as it
// is; a value of the wrong type is an error. The first error is kept and
// reported by error().
class InputFields {
 public:
  explicit InputFields(std::string_view input);

  InputFields& String(const char* key, std::string* out);
  InputFields& Int(const char* key, int64_t* out);
  InputFields& Double(const char* key, double* out);
  // Present (not null) sets *out, also to the empty text.
  InputFields& OptionalString(const char* key, std::optional<std::string>* out);
  InputFields& Bool(const char* key, bool* out);
  InputFields& OptionalBool(const char* key, std::optional<bool>* out);
  InputFields& Number(const char* key, double* out);
  // Absent (or null) stays nullopt, so absence differs from 0.
  InputFields& OptionalNumber(const char* key, std::optional<double>* out);
  InputFields& Strings(const char* key, std::vector<std::string>* out);
  // Absent (or null) stays nullopt; a given list, even [], is a value.
  InputFields& OptionalStrings(const char* key, std::optional<std::vector<std::string>>* out);
  // An object of string values, as (name, value) pairs in key order.
  InputFields& StringMap(const char* key, std::vector<std::pair<std::string, std::string>>* out);

  const base::Error& error() const { return error_; }

 private:
  const base::Json* Find(const char* key);
  void Mismatch(const char* key, const base::Json& value, const char* want);

  base::Json object_;
  base::Error error_;
};

// Binary when the first 8192 bytes hold a zero byte or more than 30 %
// control bytes (tab, line feed and carriage return excepted).
bool IsBinaryBytes(std::string_view data);

}  // namespace detail

}  // namespace velmar::tools
