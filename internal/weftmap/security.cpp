/*
 * Judges a URL before and during a download, returns the body, and separately confines graph file
 * paths to one folder. ValidateUrl tests the scheme, the host name and then the addresses behind
 * the name; SafeFetch runs it first, hands it to the HTTP client again for redirect targets, and
 * has the client put the address of a connection to the same FetchGuard. The built-in address test
 * compares prefixes against tables of IPv4 and IPv6 blocks. When the guard's resolve and refuse
 * hooks are set, they replace the system resolver and those tables at both stages.
 */
#include "weftmap/security.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/url_redaction.h"
#include "base/utf8.h"
#include "provider/http_client.h"

namespace velmar::weftmap {

namespace {

namespace fs = std::filesystem;

// Cloud instance-metadata names refused before any look-up.
constexpr std::array<std::string_view, 2> kBlockedHosts = {"metadata.google.internal", "metadata.goog"};

// The whole fetch, bounded even when every read keeps trickling in.
constexpr std::chrono::minutes kFetchOverallLimit{10};

// An address belongs to the block when its top bits equal those of base, which is held in host
// order with the first octet highest.
struct Block4 {
  uint32_t base;
  int bits;
};
// The base is in network order, first byte first, as inet_pton writes an address, so the two
// compare byte by byte.
struct Block6 {
  std::array<uint8_t, 16> base;
  int bits;
};

// V4(10, 0, 0, 0) is 0x0A000000. The octets are widened before the shift because a uint8_t would
// promote to a signed int.
constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// Not globally reachable (private), reserved, loopback and link-local.
constexpr std::array<Block4, 13> kRefusedV4 = {{
    {V4(0, 0, 0, 0), 8},      {V4(10, 0, 0, 0), 8},      {V4(127, 0, 0, 0), 8},     {V4(169, 254, 0, 0), 16},
    {V4(172, 16, 0, 0), 12},  {V4(192, 0, 0, 0), 24},    {V4(192, 0, 2, 0), 24},    {V4(192, 168, 0, 0), 16},
    {V4(198, 18, 0, 0), 15},  {V4(198, 51, 100, 0), 24}, {V4(203, 0, 113, 0), 24}, {V4(240, 0, 0, 0), 4},
    {V4(255, 255, 255, 255), 32},
}};

// Groups fill the array from the front and the rest stays zero: {0x2001, 0x0db8} gives 20 01 0d b8
// and twelve zero bytes. The list may hold at most eight groups.
std::array<uint8_t, 16> V6(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (uint16_t g : groups) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return out;
}

// Built on the first call and kept from then on, since V6 is not constexpr. Blocks may overlap, as
// 100::/64 and 100::/8 do, because one match is enough.
const std::vector<Block6>& RefusedV6() {
  static const std::vector<Block6> blocks = {
      // Not globally reachable.
      {V6({0x0064, 0xff9b, 0x0001}), 48}, {V6({0x0100}), 64}, {V6({0x2001}), 23}, {V6({0x2001, 0x0002}), 48},
      {V6({0x2001, 0x0db8}), 32}, {V6({0x2001, 0x0010}), 28}, {V6({0xfc00}), 7}, {V6({0xfe80}), 10},
      // Reserved by the IETF (::/8 holds ::, ::1 and NAT64's 64:ff9b::/96).
      {V6({0x0000}), 8}, {V6({0x0100}), 8}, {V6({0x0200}), 7}, {V6({0x0400}), 6}, {V6({0x0800}), 5},
      {V6({0x1000}), 4}, {V6({0x4000}), 3}, {V6({0x6000}), 3}, {V6({0x8000}), 3}, {V6({0xa000}), 3},
      {V6({0xc000}), 3}, {V6({0xe000}), 4}, {V6({0xf000}), 5}, {V6({0xf800}), 6}, {V6({0xfe00}), 9},
  };
  return blocks;
}

bool InBlock6(const std::array<uint8_t, 16>& a, const Block6& b) {
  int bits = b.bits;
  // The count of bits falls by eight per byte: a /23 compares two whole bytes, then seven bits of
  // the third, and stops.
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // The cast drops what the shift pushed out of the byte: with seven bits left, 0xff << 1 is
    // 0x1fe and the mask is 0xfe.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b.base[i] & mask)) return false;
  }
  return true;
}

bool RefusedV4(uint32_t a) {
  for (const Block4& b : kRefusedV4) {
    const uint32_t mask = b.bits == 0 ? 0 : ~uint32_t{0} << (32 - b.bits);
    if ((a & mask) == (b.base & mask)) return true;
  }
  return false;
}

// Reads four bytes from the given offset, which must not exceed 12.
uint32_t EmbeddedV4(const std::array<uint8_t, 16>& a, size_t at) {
  return V4(a[at], a[at + 1], a[at + 2], a[at + 3]);
}

// Brackets and a zone must already be gone, as ParseHttpUrl leaves the host. Text that inet_pton
// rejects counts as a name and goes to the resolver.
bool IsNumericAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Changes ASCII letters alone, whatever the locale, so the bytes of a multi-byte character stay as
// they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The scheme as urlparse reads it: letters, digits, "+", "-", "." before the
// first ":", starting with a letter; "" otherwise.
std::string UrlScheme(const std::string& url) {
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  const char first = url[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return "";
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return "";
  }
  return Lower(url.substr(0, colon));
}

struct UrlParts {
  std::string host;
  int port = 0;
};

// The host and port curl will connect to.
std::optional<UrlParts> ParseHttpUrl(const std::string& url) {
  // The handle is released on each return path; the strings curl_url_get hands out are separate
  // allocations and need curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  UrlParts parts;
  parts.host = Lower(host);
  curl_free(host);
  // "[::1]" becomes "::1", the form inet_pton reads.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  // A zone is cut off, "fe80::1%eth0" to "fe80::1", so that the address is still recognised as
  // numeric.
  if (const size_t zone = parts.host.find('%'); zone != std::string::npos) parts.host.resize(zone);
  char* port = nullptr;
  // With this flag curl reports 80 or 443 when the URL names no port, so a refuse hook sees the
  // port really used. It stays 0 if curl gives none.
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
    parts.port = std::atoi(port);
    curl_free(port);
  }
  return parts;
}

base::Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  addrinfo hints{};
  // Both families are asked for, so that the IPv4 and IPv6 addresses of a name are all judged. The
  // stream type keeps an address from being listed once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Error::New(fmt::format("[Errno {}] {}", rc, gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeaddrinfo(found);
  return out;
}

base::Error Refusal(std::string text) { return base::Error::Of(kErrFetchRefused, std::move(text)); }

}  // namespace

bool IsRefusedAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  // inet_pton stores network order while the table is in host order, hence ntohl.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return RefusedV4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), &v6, 16);
  // ::ffff:a.b.c.d is the IPv4 address and nothing else.
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  if (mapped) return RefusedV4(EmbeddedV4(a, 12));
  // Bytes 2 to 5 hold the IPv4 address: 2002:a00:1:: carries 10.0.0.1. If that one is not refused,
  // the IPv6 table still has its say.
  if (a[0] == 0x20 && a[1] == 0x02 && RefusedV4(EmbeddedV4(a, 2))) return true;  // 6to4
  if (InBlock6(a, {V6({0x0064, 0xff9b}), 96}) && RefusedV4(EmbeddedV4(a, 12))) return true;  // NAT64
  for (const Block6& b : RefusedV6()) {
    if (InBlock6(a, b)) return true;
  }
  return false;
}

// A refuse hook replaces the built-in test instead of adding to it, and the port matters to the
// hook alone.
bool FetchGuard::Refused(const std::string& address, int port) const {
  return refuse ? refuse(address, port) : IsRefusedAddress(address);
}

std::string UrlHost(const std::string& url) {
  std::optional<UrlParts> parts = ParseHttpUrl(url);
  return parts ? parts->host : "";
}

// The text checks come before the look-up, so a refused scheme or blocked name causes no DNS
// query. On success the URL is returned unchanged.
base::Result<std::string> ValidateUrl(const std::string& url, const FetchGuard& guard) {
  const std::string scheme = UrlScheme(url);
  const std::string shown = base::RedactURL(url);  // refusals are printed and logged
  if (scheme != "http" && scheme != "https") {
    return Refusal(fmt::format("Blocked URL scheme '{}' - only http and https are allowed. Got: '{}'", scheme, shown));
  }
  const std::optional<UrlParts> parts = ParseHttpUrl(url);
  if (!parts || parts->host.empty()) return url;  // no host: the fetch itself fails
  const std::string& host = parts->host;
  for (std::string_view blocked : kBlockedHosts) {
    if (host == blocked) return Refusal(fmt::format("Blocked cloud metadata endpoint '{}'. Got: '{}'", host, shown));
  }
  std::vector<std::string> addresses;
  if (IsNumericAddress(host)) {
    addresses.push_back(host);
  } else {
    base::Result<std::vector<std::string>> resolved = guard.resolve ? guard.resolve(host) : SystemResolve(host);
    if (!resolved.ok()) {
      return Refusal(
          fmt::format("DNS resolution failed for '{}': {}. Got: '{}'", host, resolved.error().Message(), shown));
    }
    addresses = std::move(*resolved);
  }
  // One refused address refuses the whole URL, since the connection could go to any address in the
  // list.
  for (const std::string& address : addresses) {
    if (guard.Refused(address, parts->port)) {
      return Refusal(
          fmt::format("Blocked private/internal IP {} (resolved from '{}'). Got: '{}'", address, host, shown));
    }
  }
  return url;
}

base::Result<std::string> SafeFetch(const std::string& url, uint64_t cap, std::chrono::seconds time_limit,
                                    const FetchGuard& guard) {
  if (base::Result<std::string> checked = ValidateUrl(url, guard); !checked.ok()) return checked.error();
  // The host whose address is being connected, for the refusal's text.
  std::string current_host = UrlHost(url);
  // Filled by check_address and preferred over the client's own error below. The callbacks hold
  // this and current_host by reference, so both are declared before the client and outlive it.
  std::string refused;
  provider::HttpClientOptions options;
  // time_limit bounds single phases, so a slow but steady download may run far longer than it;
  // this limit bounds the total.
  options.timeout = kFetchOverallLimit;
  options.connect_timeout = time_limit;
  options.head_timeout = time_limit;
  options.stall_timeout = time_limit;
  options.direct = true;
  options.max_redirects = kMaxFetchRedirects;
  options.check_address = [&](const provider::SocketAddress& address) -> base::Error {
    if (!guard.Refused(address.host, address.port)) return {};
    refused = fmt::format("SSRF blocked: IP {} resolved from '{}' is private/reserved", address.host, current_host);
    return base::Error::New(refused);
  };
  options.check_redirect = [&](const std::string& next) -> base::Error {
    base::Result<std::string> checked = ValidateUrl(next, guard);
    if (!checked.ok()) return checked.error();
    // Updated after the target has passed, so a later address refusal names the redirect's host
    // and not the first one.
    current_host = UrlHost(next);
    return {};
  };
  // Connecting uses the same resolver as the check above.
  if (guard.resolve) options.resolve = guard.resolve;
  const provider::HttpClient client(std::move(options));
  provider::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", std::string(kFetchUserAgent)}};
  base::Result<std::unique_ptr<provider::HttpStream>> opened = client.Open(base::Context::Background(), request);
  if (!opened.ok()) {
    if (!refused.empty()) return base::Error::New(refused);
    return opened.error();
  }
  provider::HttpStream& stream = **opened;
  if (stream.status() < 200 || stream.status() > 299) {
    const std::string status = stream.status_text();
    // The reason is what follows the first space: "404 Not Found" gives "Not Found", and a text
    // without a space gives "".
    const size_t space = status.find(' ');
    return base::Error::New(fmt::format("HTTP Error {}: {}", stream.status(),
                                        space == std::string::npos ? "" : status.substr(space + 1)));
  }
  std::string body;
  for (;;) {
    base::Result<std::string_view> piece = stream.Read();
    if (!piece.ok()) return piece.error();
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    // Tested before appending, so body never grows past cap: with a cap of 10 and 6 bytes held, a
    // piece of 4 passes and one of 5 fails.
    if (body.size() + piece->size() > cap) {
      return base::Error::New(fmt::format("Response from '{}' exceeds size limit ({} MB). Aborting download.",
                                          base::RedactURL(url),
                                          cap / (1024 * 1024)));
    }
    body.append(*piece);
  }
  return body;
}

// The cap counts bytes as received, before invalid sequences are replaced, so the returned text
// can differ in length.
base::Result<std::string> SafeFetchText(const std::string& url, uint64_t cap, std::chrono::seconds time_limit,
                                        const FetchGuard& guard) {
  std::string body = VELMAR_TRY(SafeFetch(url, cap, time_limit, guard));
  return base::ToValidUTF8(body);
}

base::Result<std::string> ValidateGraphPath(const std::string& path, const std::optional<std::string>& base) {
  std::error_code ec;
  // Links and dots are resolved as far as the path exists, so a missing file still reaches the
  // containment test and its own message at the end.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  fs::path root;
  if (base) {
    root = *base;
  } else {
    // Climbs from the path itself: /a/weftmap-out/sub/graph.json yields /a/weftmap-out.
    for (fs::path p = resolved; !p.empty(); p = p.parent_path()) {
      if (p.filename() == "weftmap-out") {
        root = p;
        break;
      }
      // The filesystem root is its own parent, so without this the climb would not end.
      if (p == p.parent_path()) break;
    }
    if (root.empty()) root = fs::current_path(ec) / "weftmap-out";
  }
  // Resolved the same way as the path; otherwise a link in the root would make the comparison
  // below see two spellings of one folder.
  root = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (!fs::is_directory(root, ec)) {
    return base::Error::New(fmt::format(
        "Graph base directory does not exist: {}. Run velmar-weftmap update first to build the graph.", root.string()));
  }
  const fs::path relative = resolved.lexically_relative(root);
  // Whole components are compared, so a file named "..x" inside the root passes while "../x" does
  // not. An empty result means no relative path exists.
  if (relative.empty() || *relative.begin() == "..") {
    return base::Error::New(fmt::format(
        "Path '{}' escapes the allowed directory {}. Only paths inside weftmap-out/ are permitted.", path,
        root.string()));
  }
  if (!fs::exists(resolved, ec)) return base::Error::New("Graph file not found: " + resolved.string());
  return resolved.string();
}

}  // namespace velmar::weftmap
