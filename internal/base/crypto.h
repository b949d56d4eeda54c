// Random bytes (OpenSSL), UUID v4 text and SHA-256 / SHA-1 digests.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base {

// n cryptographically random bytes; aborts if the system has no entropy.
std::string RandomBytes(size_t n);
// 2n lower-case hex characters of random bytes.
std::string RandomHex(size_t n);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string NewUUID();

std::string Sha256(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string HexEncode(std::string_view bytes);

}  // namespace velmar::base
