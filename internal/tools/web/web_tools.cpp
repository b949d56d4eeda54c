/*
 * Implements two tools that read from the web, as rows whose handlers share one HTTP client across
 * calls. WebFetch checks the URL and the caller's headers, opens the page, keeps a bounded part of
 * the body and answers JSON, with HTML turned into Markdown where that works. WebSearch builds a
 * query URL, sends the configured key in a header and reduces the service's JSON to title, URL and
 * snippet. Which addresses a fetch may reach is decided by a check installed in the transport, not
 * by the handler.
 */
#include "tools/web/web_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/json_text.h"
#include "base/url_redaction.h"
#include "base/utf8.h"
#include "htmlmarkdown/html_markdown.h"

namespace velmar::tools {

namespace {

// Limits in bytes, not characters: what WebFetch keeps of a page before conversion, what WebSearch
// reads of an answer, and how much of a failed answer its error quotes.
constexpr size_t kWebFetchKeptBytes = 51200;
constexpr size_t kWebSearchBodyBytes = 262144;
constexpr size_t kWebSearchErrorBytes = 200;
constexpr std::string_view kWebFetchUserAgent = "velmar/0.1 (+https://github.com/velmar-dev/velmar)";
constexpr std::string_view kWebFetchAccept = "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5";

// IPv4 a.b.c.d as its four bytes, judged by the IPv4 rules.
bool IsBlockedIPv4(const uint8_t* b) {
  // b points to four bytes in network order, as inet_pton writes them. The mask in the 172 line
  // keeps the upper half of the second byte: 172.31.x.x gives 31 & 0xf0 = 16 and is blocked,
  // 172.32.x.x gives 32 and is not.
  return b[0] == 127                                  // loopback
         || b[0] == 0                                 // unspecified, "this network"
         || b[0] == 10                                // private
         || (b[0] == 172 && (b[1] & 0xf0) == 16)      // private 172.16.0.0/12
         || (b[0] == 192 && b[1] == 168)              // private
         || (b[0] == 169 && b[1] == 254)              // link-local unicast
         || (b[0] == 224 && b[1] == 0 && b[2] == 0);  // link-local multicast
}

bool IsBlockedIPv6(const uint8_t* b) {
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<uint8_t, 12> kCompatible = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::array<uint8_t, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // IPv4 carried in IPv6 reaches the IPv4 host: judge that one (:: and ::1
  // fall in here too, as 0.0.0.0 and 0.0.0.1).
  for (const auto& prefix : {kMapped, kCompatible, kNat64}) {
    if (std::memcmp(b, prefix.data(), prefix.size()) == 0) return IsBlockedIPv4(b + 12);
  }
  // The masks cover whole ranges: febf:: still matches fe80::/10 because 0xbf & 0xc0 is 0x80, and
  // both fc and fd first bytes match fc00::/7.
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)    // link-local unicast fe80::/10
         || (b[0] == 0xff && (b[1] & 0x0f) == 0x02)  // link-local multicast, any flags
         || (b[0] & 0xfe) == 0xfc;                    // unique local fc00::/7
}

// Go's canonical header name ("x-api-key" -> "X-Api-Key"); a name holding
// anything but token characters stays as written.
bool IsHeaderTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string CanonicalHeaderName(std::string_view name) {
  for (char c : name) {
    // NUL is tested apart because strchr also finds the terminating NUL of its list and would
    // count it as a token character.
    if (c == '\0' || !IsHeaderTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Refuses control characters other than tab, and DEL. A carriage return or line feed inside a
// value would otherwise end the header line early. Bytes from 0x80 up pass.
bool ValidHeaderValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme the way Go's URL parser reads it: letters first, then letters,
// digits, "+", "-", "."; lower-cased. "" when the text has none.
base::Result<std::string> WebFetchScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return base::Error::New(fmt::format("parse {}: missing protocol scheme", base::Quote(base::RedactURL(url))));
      }
      std::string scheme(url.substr(0, i));
      for (char& s : scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      return scheme;
    }
    return std::string();
  }
  return std::string();
}

// The host of an http(s) URL: what lies between "//" and the path, without
// user information and port. "" when the URL names none.
std::string_view WebFetchHost(std::string_view url, size_t scheme_size) {
  // Skips the scheme and its colon, so scheme_size must be the length WebFetchScheme found in this
  // same url.
  std::string_view rest = url.substr(scheme_size + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information: "u:p@h:80" leaves "h:80", and the port is cut below.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host keeps its brackets, since its own colons would be taken for a port. With no
  // closing bracket, npos + 1 wraps to 0 and the host comes out empty, which the caller refuses.
  if (authority.starts_with("[")) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

base::Result<std::string> RunWebFetch(const provider::HttpClient& client, ToolCall& call) {
  std::string url;
  std::vector<std::pair<std::string, std::string>> input_headers;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("url", &url).StringMap("headers", &input_headers).Decoded());
  // Trimming serves this test only; the url is used as sent, so a leading blank makes the scheme
  // check fail.
  if (base::TrimSpace(url).empty()) return base::Error::New("WebFetch: url is required");
  std::string scheme = VELMAR_TRY_WRAP(WebFetchScheme(url), "WebFetch: parse url");
  if (scheme != "http" && scheme != "https") {
    return base::Error::New("WebFetch: only http/https schemes are allowed, got " + base::Quote(scheme));
  }
  // Scheme and host are tested before the general syntax check so that these common mistakes get a
  // message of their own.
  if (WebFetchHost(url, scheme.size()).empty()) return base::Error::New("WebFetch: url has no hostname");
  VELMAR_RETURN_IF_ERROR_WRAP(provider::CheckURLSyntax(url), "WebFetch: parse url");

  provider::HttpRequest req{"GET", url, {}, ""};
  req.headers.emplace_back("User-Agent", std::string(kWebFetchUserAgent));
  req.headers.emplace_back("Accept", std::string(kWebFetchAccept));
  // Worded like an error of Go's HTTP client. The URL goes through RedactURL because the text ends
  // up in an error message.
  const std::string transport_prefix = "WebFetch: Get " + base::Quote(base::RedactURL(url));
  for (auto& [raw_name, value] : input_headers) {
    // Canonical form makes the comparisons below work whatever case was sent: "host" becomes
    // "Host" and is skipped. Name and value are checked before that, so a malformed value is an
    // error even for a skipped header.
    std::string name = CanonicalHeaderName(raw_name);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsHeaderTokenChar)) {
      return base::Error::New(fmt::format("{}: net/http: invalid header field name {}", transport_prefix,
                                          base::Quote(name)));
    }
    if (!ValidHeaderValue(value)) {
      return base::Error::New(
          fmt::format("{}: net/http: invalid header field value for {}", transport_prefix, base::Quote(name)));
    }
    // The transport writes these itself from the request.
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer") continue;
    // The new header replaces an earlier one of the same name, so a caller can override the
    // default User-Agent or Accept, and of two headers differing only in case the later one wins.
    std::erase_if(req.headers, [&](const auto& header) { return SameHeaderName(header.first, name); });
    req.headers.emplace_back(std::move(name), std::move(value));
  }

  std::unique_ptr<provider::HttpStream> stream = VELMAR_TRY_WRAP(client.Open(call.ctx(), req), "WebFetch");
  if (stream->status() >= 400) {
    return base::Error::New(fmt::format("WebFetch: HTTP {} {}", stream->status(), stream->status_text()));
  }
  std::string body;
  // Reads up to one byte past the limit, since only that byte tells a longer page from one that
  // fits exactly: 51200 bytes are not truncated, 51201 are, and are cut back by one.
  while (body.size() <= kWebFetchKeptBytes) {
    base::Result<std::string_view> piece = stream->Read();
    if (!piece.ok()) return base::Error::Wrap("WebFetch: read body", piece.error());
    if (piece->empty()) break;
    body.append(piece->substr(0, kWebFetchKeptBytes + 1 - body.size()));
  }
  const bool truncated = body.size() > kWebFetchKeptBytes;
  if (truncated) body.resize(kWebFetchKeptBytes);
  std::string content_type = stream->Header("Content-Type");
  // Lower-cased so that "Text/HTML" matches; the search for "html" also takes in
  // application/xhtml+xml.
  for (char& c : content_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string content = body;
  if (content_type.find("html") != std::string::npos) {
    base::Result<std::string> markdown = htmlmarkdown::HtmlToMarkdown(body);
    // A failed conversion is not an error: content stays the body as received.
    if (markdown.ok()) content = std::move(*markdown);
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Key("url").String(url);
  // Present only when the stream's URL differs from the one asked for, as after a redirect.
  if (stream->url() != url) w.Key("final_url").String(stream->url());
  w.Key("content_type").String(content_type);
  // Counts the bytes kept from the body, not the length of the converted content.
  w.Key("bytes").Int(static_cast<int64_t>(body.size()));
  if (truncated) w.Key("truncated").Bool(true);
  w.Key("content").String(base::TrimSpace(content));
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

// Go's url.QueryEscape: unreserved characters kept, blanks as "+", the rest
// as %XX.
std::string WebSearchQueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The unsigned cast keeps bytes from 0x80 up in the range isalnum accepts and gives two hex
    // digits per byte. "a b&c" becomes "a+b%26c".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

struct WebSearchHit {
  std::string title;
  std::string url;
  std::string snippet;
};

const char* WebSearchJsonKind(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The answer's web.results, other members ignored.
base::Result<std::vector<WebSearchHit>> DecodeWebSearchAnswer(std::string_view body) {
  base::Json doc = VELMAR_TRY(base::ParseJsonText(body));
  std::vector<WebSearchHit> hits;
  auto mismatch = [](const base::Json& v, std::string_view field, std::string_view want) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", WebSearchJsonKind(v),
                                        field, want));
  };
  if (doc.is_null()) return hits;
  if (!doc.is_object()) return mismatch(doc, "", "object");
  auto web = doc.find("web");
  if (web == doc.end() || web->is_null()) return hits;
  if (!web->is_object()) return mismatch(*web, "web", "object");
  auto results = web->find("results");
  if (results == web->end() || results->is_null()) return hits;
  if (!results->is_array()) return mismatch(*results, "web.results", "array");
  for (const base::Json& item : *results) {
    WebSearchHit hit;
    // A null item still takes a place in the list, as a hit with three empty strings.
    if (item.is_null()) {
      hits.push_back(hit);
      continue;
    }
    if (!item.is_object()) return mismatch(item, "web.results", "object");
    // Pairs a member of the answer with the place it fills; "description" goes to the snippet. A
    // missing or null member leaves its string empty.
    for (auto [key, out] : {std::pair{"title", &hit.title}, std::pair{"url", &hit.url},
                            std::pair{"description", &hit.snippet}}) {
      auto field = item.find(key);
      if (field == item.end() || field->is_null()) continue;
      if (!field->is_string()) return mismatch(*field, fmt::format("web.results.{}", key), "string");
      *out = field->get<std::string>();
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

base::Result<std::string> RunWebSearch(const WebSearchToolOptions& options, const provider::HttpClient& client,
                                       ToolCall& call) {
  std::string query;
  int64_t count = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("query", &query).Int("count", &count).Decoded());
  std::string trimmed(base::TrimSpace(query));
  if (trimmed.empty()) return base::Error::New("WebSearch: query is required");
  // A count left out decodes as 0 and becomes 5, as does a negative one; 25 is lowered to 10.
  if (count <= 0) count = 5;
  if (count > 10) count = 10;
  if (options.api_key.empty()) return base::Error::New("WebSearch: BRAVE_SEARCH_API_KEY is not configured");

  std::string base_url = options.base_url;
  while (base_url.ends_with('/')) base_url.pop_back();
  std::string url = fmt::format("{}/res/v1/web/search?count={}&q={}&safesearch=moderate", base_url, count,
                                WebSearchQueryEscape(trimmed));
  VELMAR_RETURN_IF_ERROR_WRAP(provider::CheckURLSyntax(url), "WebSearch: new request");
  provider::HttpRequest req{"GET", url, {}, ""};
  // "identity" asks for an uncompressed body, because the bytes read below go to the JSON parser
  // as they are.
  req.headers = {{"X-Subscription-Token", options.api_key},
                 {"Accept", "application/json"},
                 {"Accept-Encoding", "identity"}};
  std::unique_ptr<provider::HttpStream> stream = VELMAR_TRY_WRAP(client.Open(call.ctx(), req), "WebSearch");
  std::string body;
  // Stops at the limit without noting a cut. A successful answer cut inside its JSON then fails as
  // "parse response".
  while (body.size() < kWebSearchBodyBytes) {
    base::Result<std::string_view> piece = stream->Read();
    if (!piece.ok() || piece->empty()) break;  // a broken read keeps what came
    body.append(piece->substr(0, kWebSearchBodyBytes - body.size()));
  }
  // Tested after reading so that the start of the service's own answer can be quoted. ToValidUTF8
  // runs last, in case the byte limit splits a character.
  if (stream->status() != 200) {
    return base::Error::New(fmt::format("WebSearch: HTTP {}: {}", stream->status(),
                                        base::ToValidUTF8(base::TruncateBytes(body, kWebSearchErrorBytes))));
  }
  std::vector<WebSearchHit> hits = VELMAR_TRY_WRAP(DecodeWebSearchAnswer(body), "WebSearch: parse response");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("query").String(trimmed);
  // The number of hits received, which may differ from the count asked for.
  w.Key("count").Int(static_cast<int64_t>(hits.size()));
  w.Key("results").BeginArray();
  for (const WebSearchHit& hit : hits) {
    w.BeginObject();
    w.Key("title").String(hit.title);
    w.Key("url").String(hit.url);
    w.Key("snippet").String(hit.snippet);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

}  // namespace

// Judges the resolved address rather than the name in the URL, since a public name can resolve to
// a private address. The 16-byte buffer has room for either family, and a host that parses as
// neither is refused.
base::Error BlockPrivateAddresses(const provider::SocketAddress& address) {
  std::string hostport = address.HostPort();
  uint8_t bytes[16];
  bool blocked = false;
  if (inet_pton(AF_INET, address.host.c_str(), bytes) == 1) {
    blocked = IsBlockedIPv4(bytes);
  } else if (inet_pton(AF_INET6, address.host.c_str(), bytes) == 1) {
    blocked = IsBlockedIPv6(bytes);
  } else {
    return base::Error::New("WebFetch: cannot parse resolved address " + base::Quote(hostport));
  }
  if (blocked) return base::Error::New("WebFetch: blocked private/loopback target " + hostport);
  return {};
}

provider::HttpClientOptions WebFetchTransport() {
  provider::HttpClientOptions options;
  options.timeout = std::chrono::seconds(15);
  options.connect_timeout = std::chrono::seconds(5);
  options.head_timeout = std::chrono::seconds(10);
  options.direct = true;
  options.max_redirects = 10;
  options.check_address = BlockPrivateAddresses;
  return options;
}

ToolRow WebFetchToolRow() { return WebFetchToolRow(WebFetchTransport()); }

// The transport is taken as given: limits, redirects and the address check are those of the
// argument, and only WebFetchTransport() fills in this tool's usual ones.
ToolRow WebFetchToolRow(provider::HttpClientOptions transport) {
  // Shared because a std::function must be copyable, and const because calls of one tool may
  // overlap.
  auto client = std::make_shared<const provider::HttpClient>(std::move(transport));
  return {.name = "WebFetch",
          .capability = runtime::CapExec,
          .handler = [client](ToolCall& call) { return RunWebFetch(*client, call); },
          .spec_name = "web_fetch"};
}

ToolRow WebSearchToolRow(WebSearchToolOptions options) {
  provider::HttpClientOptions transport;
  // Read before options is moved into shared below.
  transport.timeout = options.timeout;
  // No redirects: the key travels in a header of its own, which a redirect
  // would hand to whatever host the answer names.
  transport.max_redirects = 0;
  auto client = std::make_shared<const provider::HttpClient>(std::move(transport));
  auto shared = std::make_shared<const WebSearchToolOptions>(std::move(options));
  return {.name = "WebSearch",
          .capability = runtime::CapExec,
          .handler = [shared, client](ToolCall& call) { return RunWebSearch(*shared, *client, call); },
          .spec_name = "web_search"};
}

}  // namespace velmar::tools
