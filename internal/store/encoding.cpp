/*
 * Converts lists, optional times and payloads to and from their column form, and makes ids for new
 * rows. The functions share no state. A malformed list reads as empty, whereas a malformed payload
 * is refused.
 */
#include "store/encoding.h"

#include <array>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"

namespace velmar::store {

using base::Error;
using base::Result;

Result<std::string> MarshalStringList(const std::vector<std::string>& list) {
  if (list.empty()) return std::string("[]");
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    base::AppendJsonString(out, list[i]);
  }
  out += ']';
  return out;
}

std::vector<std::string> UnmarshalStringList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  Result<base::Json> parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const base::Json& item : *parsed) {
    // One item that is not a string also drops the strings already collected: ["x",1] gives an
    // empty list.
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<int64_t> TimePtrFromUnixNano(int64_t unix_nanos) {
  if (unix_nanos == 0) return std::nullopt;
  return unix_nanos;
}

Result<std::string> NormalizeRawJSON(std::string_view raw) {
  if (raw.empty()) return std::string("{}");
  if (!base::IsValidJson(raw)) return Error::New("invalid JSON");
  return std::string(raw);
}

std::string NewEventIDAt(int64_t unix_millis) {
  std::array<unsigned char, 16> id{};
  const auto ms = static_cast<uint64_t>(unix_millis);
  // Keeps the low 48 bits, highest byte first: 0x0123456789AB becomes 01 23 45 67 89 AB.
  for (int i = 0; i < 6; ++i) id[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  const std::string random = base::RandomBytes(10);
  for (int i = 0; i < 10; ++i) id[6 + i] = static_cast<unsigned char>(random[i]);

  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve(26);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : id) {
    // Needs no masking: at most 12 bits are pending, and used ones shift out at the top.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // 128 bits make 25 groups of 5 with 3 bits left over; two zero bits fill up the 26th character.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string NewEventID() { return NewEventIDAt(base::NowUnixMillis()); }

std::string NewID() { return base::NewUUID(); }

std::string NewPrefixedID(std::string_view prefix) {
  std::string id(prefix);
  id += base::NewUUID();
  return id;
}

}  // namespace velmar::store
