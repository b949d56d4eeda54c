// The fetch guard every request of the builder goes through, and the graph
// path confinement.
//
// Only http and https, no cloud-metadata host, no name that resolves to a
// refused address; checked again for every redirect target, and the address
// each connection actually goes to is judged too, so a name that answers
// differently the second time (DNS rebinding) is still refused. Environment
// proxies are not used and no compressed encoding is asked for, so the caps
// count the bytes kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::weftmap {

inline constexpr uint64_t kMaxFetchBytes = 52428800;  // 50 MiB
inline constexpr uint64_t kMaxTextBytes = 10485760;   // 10 MiB
inline constexpr std::chrono::seconds kFetchTimeLimit{30};
inline constexpr std::chrono::seconds kTextTimeLimit{15};
inline constexpr int kMaxFetchRedirects = 10;
inline constexpr std::string_view kFetchUserAgent = "Mozilla/5.0 weftmap/1.0";

// A refusal of the guard (scheme, metadata host, resolved address, redirect
// target): its text is the guard's message.
inline const base::ErrorKind kErrFetchRefused{"refused by the fetch guard"};

// Whether an address (numeric IPv4 or IPv6 text) lies in a refused class:
// the blocks the IANA special-purpose registries mark as not globally
// reachable, the reserved blocks (240.0.0.0/4, everything under ::/8),
// loopback and link-local. 100.64.0.0/10 and multicast pass. IPv4 inside
// IPv6 (mapped, 6to4, NAT64) is also judged as the IPv4 address. Text that is
// not an address is not refused.
bool IsRefusedAddress(std::string_view address);

struct FetchGuard {
  // Host name -> numeric addresses; empty: the system's resolver. Used for the
  // guard's own look-up and for connecting.
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolve{};
  // Whether a numeric address and port are refused; empty: IsRefusedAddress.
  std::function<bool(const std::string& address, int port)> refuse{};

  bool Refused(const std::string& address, int port) const;
};

// The URL, or kErrFetchRefused with the guard's message.
base::Result<std::string> ValidateUrl(const std::string& url, const FetchGuard& guard = {});

// GET through the guard with redirects (each target validated), the body
// capped (exactly cap bytes pass) and time_limit on connecting and on every
// read. Errors: the guard's refusals (kErrFetchRefused), "SSRF blocked: IP
// <address> resolved from '<host>' is private/reserved", "HTTP Error <code>:
// <reason>", the cap's "Response from '<url>' exceeds size limit (<n> MB).
// Aborting download.", and transport errors.
base::Result<std::string> SafeFetch(const std::string& url, uint64_t cap = kMaxFetchBytes,
                                    std::chrono::seconds time_limit = kFetchTimeLimit, const FetchGuard& guard = {});
// The same, the body as UTF-8 with every invalid sequence replaced.
base::Result<std::string> SafeFetchText(const std::string& url, uint64_t cap = kMaxTextBytes,
                                        std::chrono::seconds time_limit = kTextTimeLimit,
                                        const FetchGuard& guard = {});

// The lower-cased host of an http(s) URL without brackets, or "".
std::string UrlHost(const std::string& url);

// The resolved path when it lies inside the base (the given folder, else the
// nearest "weftmap-out" among the path and its parents, else weftmap-out
// under the current folder) and exists.
base::Result<std::string> ValidateGraphPath(const std::string& path, const std::optional<std::string>& base = {});

}  // namespace velmar::weftmap
