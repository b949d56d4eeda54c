// Minisign signatures of update archives, checked with libsodium before
// anything of the archive is read. The key setting is the base64 text of a
// minisign public-key file; a signature is the base64 text of a whole
// .minisig file. Every input here is untrusted: sizes are bounded and each
// failure is a reason text, never a partial yes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::desktop {

inline constexpr size_t kMaxSignatureText = 4096;

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The errors' texts are the reasons ("bad key", "key id mismatch", ...).
base::Result<MinisignKey> ParseMinisignKey(std::string_view key_setting_base64);
base::Result<MinisignSignature> ParseMinisignSignature(std::string_view signature_base64);

// Checks the key id and the global signature over the signature and the
// trusted comment: after it the comment may be believed, before the file is
// even fetched.
base::Error VerifyTrustedComment(const MinisignKey& key, const MinisignSignature& sig);

// Checks the file at path against the signature with the key: key id, the
// signature over the file (or its hash), the global signature over the
// signature and the trusted comment. The file is read once.
base::Error VerifyMinisignFile(const std::string& path, const MinisignKey& key, const MinisignSignature& sig);

}  // namespace velmar::desktop
