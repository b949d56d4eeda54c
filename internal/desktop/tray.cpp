/*
 * Supplies the tray's menu rows, maps item ids to actions, and builds the icon file. The PNG is
 * assembled by hand: TrayIconPng lays out the pixel rows, StoredZlib wraps them uncompressed, and
 * PngChunk adds a length and checksum around each part. WriteTrayIcon then puts the bytes in a
 * folder it has checked to be a real directory of the current user, and returns that folder's
 * path.
 */
#include "desktop/tray.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "desktop/daemon_files.h"

namespace velmar::desktop {

namespace {

// clang-format off
constexpr TrayMenuRow kTrayRows[] = {
    {"start", "시작", "<Control>s"},
    {"", "", ""},
    {"show", "메인화면 열기", "<Control>o"},
    {"settings", "설정", "<Control>p"},
    {"", "", ""},
    {"full-quit", "종료", "<Control>q"},
};
// clang-format on

uint32_t PngCrc(std::string_view bytes) {
  // Built once, on the first call; C++ makes the initialization of a local static thread-safe.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutBigEndian32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers the type and the data.
void PngChunk(std::string& out, std::string_view type, std::string_view data) {
  PutBigEndian32(out, static_cast<uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  out.append(typed);
  PutBigEndian32(out, PngCrc(typed));
}

// A zlib stream of one stored (uncompressed) deflate block: the image is
// 1 KiB, so compression buys nothing.
std::string StoredZlib(std::string_view data) {
  std::string out = "\x78\x01";
  out.push_back('\x01');  // final block, stored
  // A stored block has a 16-bit length, so data must not exceed 65535 bytes. The icon is 16 rows
  // of 1 + 64 bytes, 1040 or 0x0410: the bytes 10 04, then the complement EF FB.
  const auto len = static_cast<uint16_t>(data.size());
  out.push_back(static_cast<char>(len & 0xFF));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(~len & 0xFF));
  out.push_back(static_cast<char>((~len >> 8) & 0xFF));
  out.append(data);
  // The Adler-32 checksum that ends a zlib stream. It covers the uncompressed data and is
  // big-endian, unlike the block length above.
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBigEndian32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::span<const TrayMenuRow> TrayMenuRows() { return kTrayRows; }

MenuAction HandleMenuEvent(std::string_view id) {
  if (id == "show" || id == "start") return MenuAction::kNavigateAgents;
  if (id == "settings") return MenuAction::kNavigateSettings;
  if (id == "full-quit") return MenuAction::kQuitFlow;
  return MenuAction::kNothing;
}

std::string TrayIconPng() {
  std::string raw;
  for (int y = 0; y < kTrayIconSize; ++y) {
    raw.push_back('\0');  // filter: none
    for (int x = 0; x < kTrayIconSize; ++x) raw.append("\x5A\x37\xB4\xFF", 4);
  }
  std::string header;
  PutBigEndian32(header, kTrayIconSize);
  PutBigEndian32(header, kTrayIconSize);
  // The explicit length is needed because the text contains zero bytes, where a plain append would
  // stop.
  header.append("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  std::string png = "\x89PNG\r\n\x1A\n";
  PngChunk(png, "IHDR", header);
  PngChunk(png, "IDAT", StoredZlib(raw));
  PngChunk(png, "IEND", "");
  return png;
}

base::Result<std::string> WriteTrayIcon(const std::string& home) {
  EnsureRuntimeDir(home);
  const std::string folder = DaemonRuntimeDir(home) + "/tray";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("tray icon: mkdir", folder, errno);
  struct stat st {};
  // lstat does not follow links, so a link in the folder's place fails the directory test below
  // even if it points to a directory. This matters because mkdir accepts anything already there
  // through EEXIST.
  if (::lstat(folder.c_str(), &st) != 0) return base::ErrnoError("tray icon: lstat", folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return base::Error::New("tray icon: " + folder + " is not a folder of ours");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return base::ErrnoError("tray icon: chmod", folder, errno);
  }
  VELMAR_RETURN_IF_ERROR(base::WriteFileAtomic(folder + "/" + std::string(kTrayIconName) + ".png", TrayIconPng()));
  return folder;
}

}  // namespace velmar::desktop
