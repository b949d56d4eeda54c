/*
 * Turns base64-wrapped minisign texts into fixed-size keys and signatures, then checks Ed25519
 * signatures with them. Parsing peels two layers: the outer base64 gives the lines of a file, and
 * the key or signature lines among them are base64 again. The parsed structs go to the verify
 * functions, where the file check ends in the trusted-comment check, so success needs both
 * signatures. Every public function first makes sure libsodium is initialised, and each failure
 * returns at once with a reason.
 */
#include "desktop/updater_verify.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace velmar::desktop {

namespace {

bool SodiumReady() {
  // sodium_init returns 1 when it was already initialised, so only a negative result is a failure.
  // The static keeps the first result for the life of the process, failure included.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict base64 (the standard alphabet with padding, no white space).
bool DecodeBase64Strict(std::string_view text, std::vector<uint8_t>& out) {
  // Room for the decoded bytes plus slack: 56 characters give 45 bytes of buffer, of which 42 are
  // used after the final resize.
  out.assign(text.size() / 4 * 3 + 3, 0);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character, so
  // the comparison with the end of the text is what refuses trailing bytes.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(len);
  return true;
}

// Lines of a decoded file, each ending in LF; a CR anywhere is refused, as
// minisign itself writes LF only.
bool SplitLfLines(std::string_view text, std::vector<std::string_view>& lines) {
  // The resulting views point into text, so the caller's buffer must outlive them.
  if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
  lines.clear();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);  // a last line without its LF
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return true;
}

base::Error VerifyReason(std::string_view reason) { return base::Error::New(std::string(reason)); }

// The whole file, read-only, as one mapping (the legacy "Ed" form signs the
// file itself).
struct MappedFile {
  // mmap reports failure as MAP_FAILED, not null, so this value also marks "nothing to unmap".
  void* data = MAP_FAILED;
  size_t size = 0;
  ~MappedFile() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

}  // namespace

base::Result<MinisignKey> ParseMinisignKey(std::string_view key_setting_base64) {
  if (!SodiumReady()) return VerifyReason("libsodium unavailable");
  std::vector<uint8_t> file;
  if (key_setting_base64.empty() || key_setting_base64.size() > kMaxSignatureText ||
      !DecodeBase64Strict(key_setting_base64, file)) {
    return VerifyReason("bad public key");
  }
  std::vector<std::string_view> lines;
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  // rfind with position 0 tests the prefix only, without searching the rest of the line.
  if (!SplitLfLines(text, lines) || lines.size() != 2 || lines[0].rfind("untrusted comment:", 0) != 0) {
    return VerifyReason("bad public key");
  }
  std::vector<uint8_t> raw;
  // 42 bytes are the 2-byte algorithm tag, the 8-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below.
  if (!DecodeBase64Strict(lines[1], raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') {
    return VerifyReason("bad public key");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

base::Result<MinisignSignature> ParseMinisignSignature(std::string_view signature_base64) {
  if (!SodiumReady()) return VerifyReason("libsodium unavailable");
  std::vector<uint8_t> file;
  if (signature_base64.size() > kMaxSignatureText) return VerifyReason("signature too large");
  if (!DecodeBase64Strict(signature_base64, file)) return VerifyReason("signature is not base64");
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  std::vector<std::string_view> lines;
  // "a\nb" and "a\nb\n" split into the same lines, so the final LF needs its own test. The line
  // count comes first, which keeps back() off an empty text.
  if (!SplitLfLines(text, lines) || lines.size() != 4 || text.back() != '\n') {
    return VerifyReason("signature is not four lines");
  }
  if (lines[0].rfind("untrusted comment:", 0) != 0) return VerifyReason("signature comment missing");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return VerifyReason("trusted comment missing");
  std::vector<uint8_t> raw;
  // 74 bytes: tag 2, key id 8, signature 64.
  if (!DecodeBase64Strict(lines[1], raw) || raw.size() != 74) return VerifyReason("bad signature line");
  MinisignSignature sig;
  // The two tags differ only in the case of the second letter, which decides whether the file or
  // its hash was signed.
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    return VerifyReason("unknown signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  // The prefix is cut off because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::vector<uint8_t> global;
  if (!DecodeBase64Strict(lines[3], global) || global.size() != 64) return VerifyReason("bad global signature line");
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

base::Error VerifyMinisignFile(const std::string& path, const MinisignKey& key, const MinisignSignature& sig) {
  if (!SodiumReady()) return VerifyReason("libsodium unavailable");
  if (sig.key_id != key.key_id) return VerifyReason("key id mismatch");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return VerifyReason("archive unreadable");
  struct stat st {};
  // Asking the open descriptor, not the path, ties the type and size to the very file that gets
  // mapped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return VerifyReason("archive unreadable");
  }
  MappedFile map;
  map.size = static_cast<size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file stays unmapped. A mapping outlives its
  // descriptor, which can be closed right after.
  if (map.size > 0) map.data = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map.size > 0 && map.data == MAP_FAILED) return VerifyReason("archive unreadable");
  static const unsigned char kEmpty = 0;
  // An empty file still gets a valid pointer, paired with length zero.
  const auto* bytes = map.size > 0 ? static_cast<const unsigned char*>(map.data) : &kEmpty;

  int rc = 0;
  if (sig.prehashed) {
    // Streamed in blocks, so the hash walks the mapping once in order.
    crypto_generichash_state state;
    std::array<uint8_t, 64> digest{};
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    constexpr size_t kBlock = 1 << 20;
    // A file of 2.5 MiB takes three updates, the last of 0.5 MiB; an empty one takes none and
    // yields the hash of no input.
    for (size_t at = 0; at < map.size; at += kBlock) {
      crypto_generichash_update(&state, bytes + at, std::min(kBlock, map.size - at));
    }
    crypto_generichash_final(&state, digest.data(), digest.size());
    rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    // The one-shot call needs the whole message in contiguous memory, which the mapping provides.
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, map.size, key.key.data());
  }
  if (rc != 0) return VerifyReason("signature does not match the archive");

  return VerifyTrustedComment(key, sig);
}

base::Error VerifyTrustedComment(const MinisignKey& key, const MinisignSignature& sig) {
  if (!SodiumReady()) return VerifyReason("libsodium unavailable");
  if (sig.key_id != key.key_id) return VerifyReason("key id mismatch");
  // The order matters: the 64 signature bytes, then the comment. A 10-character comment makes a
  // 74-byte message, and binding both stops a comment being moved to another signature.
  std::vector<uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return VerifyReason("trusted comment signature does not match");
  }
  // A default-constructed error means success.
  return {};
}

}  // namespace velmar::desktop
