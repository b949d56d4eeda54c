// The updater's HTTP over libcurl: the release feed and the archive
// download. https only; plain http only to a numeric loopback address when
// the configuration allows it (tests). Redirects are followed by hand, at
// most five, each address checked like the first and none leaving the origin
// the caller names. Bounded in bytes and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::desktop {

// Empty when url may be asked: an absolute https address without user
// information (or http to 127.0.0.0/8 or [::1] when allowed); else why not.
std::string UpdateUrlProblem(std::string_view url, bool allow_loopback_http);

// "scheme://host:port" of an absolute URL, lower-cased, the port always
// written (the scheme's default when the URL has none); empty when the URL
// does not parse or has no host.
std::string UpdateUrlOrigin(std::string_view url);
// The last segment of the URL's path, percent-decoded; empty when none.
std::string UpdateUrlFileName(std::string_view url);

struct UpdateHttpGet {
  std::string url;
  std::string accept;
  bool allow_loopback_http = false;
  // Redirects are followed only within this origin (UpdateUrlOrigin); one
  // to any other is refused before it is asked. Empty: none are followed.
  std::string redirect_origin;
  uint64_t max_bytes = 0;  // an announced or received length above it fails
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds total_timeout{0};  // 0: none
  // Fails when fewer than stall_bytes arrive within stall_time (0: no check).
  long stall_bytes = 0;
  std::chrono::seconds stall_time{0};
  // Before the first body byte of a 2xx answer: the announced length.
  // False stops the transfer (the caller's reason is kept).
  std::function<bool(std::optional<uint64_t> content_length)> on_start;
  // Every chunk of a 2xx answer's body; false stops the transfer.
  std::function<bool(const char* data, size_t size)> on_chunk;
};

struct UpdateHttpAnswer {
  long status = 0;
};

// Performs the GET. An error is a transport failure, a refused address, a
// length over the cap or a callback's stop; its text is the reason alone.
// A finished answer of any status is an answer (its body went to on_chunk
// only for 2xx).
base::Result<UpdateHttpAnswer> UpdateHttpFetch(const UpdateHttpGet& get);

}  // namespace velmar::desktop
