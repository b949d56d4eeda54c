// The public web for agents: `WebFetch` (one page over http or https, as
// Markdown, never from loopback, private or link-local addresses) and
// `WebSearch` (the top results of a web-search API).
//
// Each row holds one HttpClient for its whole life; calls may overlap.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "provider/http_client.h"
#include "tools/tool_table.h"

namespace velmar::tools {

// The fetch's address policy, judged on the socket address about to be
// connected: refuses loopback, link-local unicast, link-local multicast,
// private and unspecified addresses, and IPv4 written inside IPv6 (mapped,
// compatible, NAT64 64:ff9b::/96) as the IPv4 address it carries.
base::Error BlockPrivateAddresses(const provider::SocketAddress& address);

// The fetch's transport: no proxy, 5 s to connect (TLS included), 10 s for
// the reply head, 15 s for the whole call, at most 10 redirects over http and
// https, every connection judged by BlockPrivateAddresses.
provider::HttpClientOptions WebFetchTransport();

// WebFetch with its own transport.
ToolRow WebFetchToolRow();
// WebFetch over another transport: for tests, which shorten the limits or
// answer host names and judge addresses themselves.
ToolRow WebFetchToolRow(provider::HttpClientOptions transport);

inline constexpr std::string_view kWebSearchDefaultBaseURL = "https://api.search.brave.com";

struct WebSearchToolOptions {
  std::string api_key{};  // empty: every call answers that the key is not configured
  std::string base_url{kWebSearchDefaultBaseURL};
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

ToolRow WebSearchToolRow(WebSearchToolOptions options);

}  // namespace velmar::tools
