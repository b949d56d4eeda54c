#include "provider/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "base/url_redaction.h"
#include "base/utf8.h"

namespace velmar::provider {

namespace {

// Curl hands body bytes to us in pieces of up to its buffer size; past this
// much unread data the transfer is paused until the reader catches up.
constexpr size_t kPauseAbove = 256 * 1024;
// Longest sleep in curl_multi_poll; cancels and deadlines wake it sooner.
constexpr int kMaxPollMillis = 1000;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The first non-empty of the upper- and lower-case spellings.
std::string GetenvAnyCase(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// "POST" -> "Post", the way the method is named in transport errors.
std::string MethodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])))
                    : static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// Reason phrases for replies whose status line carries none (HTTP/2).
std::string_view HttpStandardReason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Scheme, host and port of a URL, as curl reads them (the port filled in
// from the scheme); empty parts when it cannot be read.
struct HttpUrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals in brackets, as curl gives them
  std::string port;

  bool SameOrigin(const HttpUrlParts& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

HttpUrlParts SplitHttpUrl(const std::string& url) {
  HttpUrlParts parts;
  CURLU* u = curl_url();
  if (!u) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto take = [u](CURLUPart part, unsigned flags, std::string* out) {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, flags) == CURLUE_OK && value) *out = value;
      curl_free(value);
    };
    take(CURLUPART_SCHEME, 0, &parts.scheme);
    take(CURLUPART_HOST, 0, &parts.host);
    take(CURLUPART_PORT, CURLU_DEFAULT_PORT, &parts.port);
    for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl_url_cleanup(u);
  return parts;
}

bool IsNumericHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  std::string h(host);
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry the caller's credentials: sent to the first origin only.
bool IsCredentialHeader(std::string_view name) {
  auto equal = [name](std::string_view want) {
    return name.size() == want.size() && std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return equal("authorization") || equal("cookie") || equal("cookie2") || equal("proxy-authorization");
}

}  // namespace

base::Error CheckURLSyntax(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return base::Error::New("curl: out of memory");
  CURLUcode code = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (code == CURLUE_OK) return {};
  return base::Error::New(fmt::format("parse {}: {}", base::Quote(base::RedactURL(url)), curl_url_strerror(code)));
}

std::string SocketAddress::HostPort() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void GlobalInitHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Result<std::string_view> StringReader::Read() {
  if (pos_ >= data_.size()) return std::string_view();
  size_t n = piece_ == 0 ? data_.size() - pos_ : std::min(piece_, data_.size() - pos_);
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

namespace detail {

std::string ProxyForURL(std::string_view url) {
  size_t colon = url.find("://");
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return GetenvAnyCase("HTTPS_PROXY", "https_proxy");
  if (scheme == "http") return GetenvAnyCase("HTTP_PROXY", "http_proxy");
  return "";
}

std::string NoProxyList() {
  std::string env = GetenvAnyCase("NO_PROXY", "no_proxy");
  // An entry "*" means no proxy at all; curl honours that only as the whole
  // list, so it must not be hidden behind the loopback entries.
  for (size_t start = 0; start <= env.size();) {
    size_t end = std::min(env.find(',', start), env.size());
    std::string_view entry = std::string_view(env).substr(start, end - start);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return "*";
    start = end + 1;
  }
  std::string list = "127.0.0.0/8,localhost,::1";  // the whole loopback range
  if (!env.empty()) list += "," + env;
  return list;
}

}  // namespace detail

// DNS answers and TLS sessions shared by every call of one client, so a
// second call to the same service skips the look-up and the full handshake.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // locks[d] guards the shared data of kind d while curl holds it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

struct HttpStream::State {
  base::Context parent;
  base::CancellableContext call;
  base::CancelRegistration wake;

  std::string method;
  std::string url;
  std::string body;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  bool head_done = false;
  int status = 0;
  std::string reason;        // of the status line
  std::string redirect_url;  // where a redirect reply points (absolute)
  std::vector<std::pair<std::string, std::string>> reply_headers;
  curl_slist* resolve = nullptr;

  AddressCheck check_address;
  base::Error address_error;  // the first refusal of check_address

  std::chrono::milliseconds head_timeout{0};
  std::optional<base::TimePoint> head_deadline;  // set once the request is sent

  std::string pending;  // filled by curl, not yet handed out
  std::string handed;   // the piece the last Read returned
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~State() {
    wake = base::CancelRegistration();  // no wake-up into a freed multi
    call.cancel();                      // frees the time-out's timer entry
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }

  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<State*>(user);
    if (s->check_address) {
      SocketAddress judged;
      char text[INET6_ADDRSTRLEN] = {0};
      if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        judged.port = ntohs(in->sin_port);
      } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        judged.port = ntohs(in6->sin6_port);
      }
      judged.host = text;
      base::Error refused = judged.host.empty() ? base::Error::New("not an internet address")
                                                : s->check_address(judged);
      if (refused) {
        if (!s->address_error) s->address_error = refused;
        return CURL_SOCKET_BAD;  // curl goes on with the next address, if any
      }
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    size_t n = size * count;
    if (s->pending.size() >= kPauseAbove) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->head_done = true;
    s->pending.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<State*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      s->reply_headers.clear();  // a new head (after 100 Continue, say)
      // "HTTP/1.1 404 Not Found": the reason is what follows the code.
      size_t code_at = line.find(' ');
      size_t reason_at = code_at == std::string_view::npos ? code_at : line.find(' ', code_at + 1);
      s->reason = reason_at == std::string_view::npos ? std::string() : std::string(line.substr(reason_at + 1));
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        s->status = static_cast<int>(code);
        s->head_done = true;
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      s->reply_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<State*>(user)->call.ctx.Done() ? 1 : 0;
  }

  // Why the call ended early, worded for the phase it ended in.
  base::Error EndedError() const {
    if (parent.Done()) return parent.Err();
    return base::Error::Of(base::kErrDeadlineExceeded,
                           head_done ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                     : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }

  base::Error TransferError() const {
    if (result == CURLE_ABORTED_BY_CALLBACK || call.ctx.Done()) return EndedError();
    if (address_error) return address_error;
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return base::Error::New(base::RedactURLsInText(base::ToValidUTF8(text)));
  }

  // Drives the transfer until ready() holds or the transfer ends. Fails only
  // when the call's context ended.
  template <typename Ready>
  base::Error Pump(Ready ready) {
    while (!done && !ready()) {
      if (call.ctx.Done()) return EndedError();
      if (paused && pending.size() < kPauseAbove) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || ready()) break;
      if (paused && pending.size() >= kPauseAbove) break;  // the reader must drain first
      int wait = kMaxPollMillis;
      if (auto left = call.ctx.Remaining()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
        wait = static_cast<int>(std::clamp<long long>(ms, 0, kMaxPollMillis));
      }
      if (!head_done && head_timeout.count() > 0) {
        auto now = base::Clock::now();
        if (!head_deadline) {
          curl_off_t sent_after = 0;  // microseconds from the start until the request went out
          if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_after) == CURLE_OK && sent_after > 0) {
            head_deadline = now + head_timeout;
          } else {
            wait = std::min(wait, 50);  // look again soon: the connection may be up by then
          }
        }
        if (head_deadline) {
          if (now >= *head_deadline) {
            done = true;
            result = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(errbuf, sizeof errbuf, "%s", "timeout awaiting response headers");
            break;
          }
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*head_deadline - now).count() + 1;
          wait = static_cast<int>(std::clamp<long long>(ms, 0, wait));
        }
      }
      curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
    if (!done || result == CURLE_OK) return base::Error();
    if (result == CURLE_ABORTED_BY_CALLBACK) return EndedError();
    return base::Error();  // transport errors surface once the buffered bytes are read
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : HttpClient(HttpClientOptions{.timeout = timeout}) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  if (options_.timeout.count() <= 0) options_.timeout = kDefaultTimeout;
  GlobalInitHttp();
}

HttpClient::~HttpClient() = default;

// One request of a call: the first, or one that a redirect asked for.
struct HttpClient::Hop {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::TimePoint deadline;  // of the whole call
};

base::Result<std::unique_ptr<HttpStream>> HttpClient::Open(const base::Context& ctx, const HttpRequest& req) const {
  Hop hop{req.method, req.url, req.headers, req.body, base::DeadlineAfter(base::Clock::now(), options_.timeout)};
  const HttpUrlParts first_origin = SplitHttpUrl(req.url);
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<HttpStream> stream = VELMAR_TRY(OpenHop(ctx, hop));
    const HttpStream::State& got = *stream->state_;
    if (options_.max_redirects <= 0 || !IsFollowedRedirect(got.status) || got.redirect_url.empty()) return stream;
    std::string next = got.redirect_url;
    std::string prefix = fmt::format("{} {}", MethodTitle(hop.method), base::Quote(base::RedactURL(next)));
    if (redirects >= options_.max_redirects) {
      return base::Error::Wrap(prefix, base::Error::New(fmt::format("stopped after {} redirects", redirects)));
    }
    if (options_.check_redirect) {
      if (base::Error refused = options_.check_redirect(next)) return refused;
    }
    HttpUrlParts next_origin = SplitHttpUrl(next);
    if (next_origin.scheme != "http" && next_origin.scheme != "https") {
      return base::Error::Wrap(prefix,
                               base::Error::New("unsupported protocol scheme " + base::Quote(next_origin.scheme)));
    }
    if ((got.status == 301 || got.status == 302 || got.status == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(next);
    // Credentials go to the origin the caller named, not to whoever it sends us on to.
    hop.headers.clear();
    for (const auto& header : req.headers) {
      if (!next_origin.SameOrigin(first_origin) && IsCredentialHeader(header.first)) continue;
      hop.headers.push_back(header);
    }
  }
}

base::Result<std::unique_ptr<HttpStream>> HttpClient::OpenHop(const base::Context& ctx, const Hop& req) const {
  auto st = std::make_unique<HttpStream::State>();
  st->parent = ctx;
  st->call = base::WithDeadline(ctx, req.deadline);
  st->method = req.method;
  st->url = req.url;
  st->body = req.body;
  st->check_address = options_.check_address;
  st->head_timeout = options_.head_timeout;
  // Error texts reach replies, events and logs: the URL goes in without its credentials.
  std::string prefix = fmt::format("{} {}", MethodTitle(req.method), base::Quote(base::RedactURL(req.url)));

  st->multi = curl_multi_init();
  st->easy = curl_easy_init();
  if (!st->multi || !st->easy) return base::Error::Wrap(prefix, base::Error::New("curl: cannot create a transfer"));
  CURL* e = st->easy;
  curl_easy_setopt(e, CURLOPT_URL, st->url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.direct) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // set, so curl's own look-up in the environment is bypassed
  } else {
    std::string proxy = detail::ProxyForURL(st->url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" = direct; curl's own env look-up is bypassed
    std::string no_proxy = detail::NoProxyList();
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.stall_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
  }
  HttpStream::State* raw = st.get();
  if (options_.check_address) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpStream::State::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, raw);
  }
  if (options_.resolve) {
    HttpUrlParts parts = SplitHttpUrl(st->url);
    if (!parts.host.empty() && !IsNumericHost(parts.host)) {
      std::vector<std::string> addresses = VELMAR_TRY_WRAP(options_.resolve(parts.host), prefix);
      if (addresses.empty()) return base::Error::Wrap(prefix, base::Error::New("no such host " + parts.host));
      std::string entry = parts.host + ":" + parts.port + ":";
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ",";
        entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
      }
      st->resolve = curl_slist_append(st->resolve, entry.c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, st->resolve);
    }
  } else if (shared_->share) {
    // Answers of a test resolver stay out of the cache other calls share.
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  }

  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, st->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st->body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, st->method.c_str());
    if (!st->body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, st->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st->body.size()));
    }
  }
  for (const auto& [name, value] : req.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    st->headers = curl_slist_append(st->headers, line.c_str());
  }
  st->headers = curl_slist_append(st->headers, "Expect:");  // no 100-continue round trip for large bodies
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, st->headers);

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpStream::State::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpStream::State::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &HttpStream::State::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, raw);

  if (curl_multi_add_handle(st->multi, e) != CURLM_OK) {
    curl_easy_cleanup(st->easy);
    st->easy = nullptr;
    return base::Error::Wrap(prefix, base::Error::New("curl: cannot start the transfer"));
  }
  // A cancel or the time-out wakes curl_multi_poll at once.
  CURLM* multi = st->multi;
  st->wake = st->call.ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  VELMAR_RETURN_IF_ERROR_WRAP(st->Pump([raw] { return raw->head_done; }), prefix);
  if (!st->head_done) {
    if (st->result != CURLE_OK) return base::Error::Wrap(prefix, st->TransferError());
    return base::Error::Wrap(prefix, base::Error::New("connection closed before the reply head"));
  }
  if (st->status == 0) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    st->status = static_cast<int>(code);
  }
  if (IsFollowedRedirect(st->status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) st->redirect_url = location;
  }
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(st)));
}

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return state_->status; }

std::string HttpStream::status_text() const {
  std::string_view reason = state_->reason.empty() ? HttpStandardReason(state_->status) : state_->reason;
  return reason.empty() ? std::to_string(state_->status) : fmt::format("{} {}", state_->status, reason);
}

const std::string& HttpStream::url() const { return state_->url; }


std::string HttpStream::Header(std::string_view name) const {
  for (const auto& [k, v] : state_->reply_headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return "";
}

const base::Context& HttpStream::context() const { return state_->call.ctx; }

base::Result<std::string_view> HttpStream::Read() {
  State& s = *state_;
  if (s.pending.empty()) {
    VELMAR_RETURN_IF_ERROR(s.Pump([&s] { return !s.pending.empty(); }));
  }
  if (!s.pending.empty()) {
    s.handed.swap(s.pending);
    s.pending.clear();
    return std::string_view(s.handed);
  }
  if (s.result != CURLE_OK) return s.TransferError();
  return std::string_view();
}

base::Result<std::string> HttpStream::ReadCapped(size_t max_bytes) {
  // Up to three bytes past the cap show whether the cap falls inside a
  // character; the cut then backs off to that character's start.
  const size_t want = max_bytes + 3;
  std::string out;
  base::Error err;
  while (out.size() < want) {
    auto piece = Read();
    if (!piece.ok()) {
      err = piece.error();
      break;
    }
    if (piece->empty()) break;
    out.append(piece->substr(0, want - out.size()));
  }
  if (out.size() > max_bytes) out.resize(base::TruncateBytes(out, max_bytes).size());
  if (err) return base::Result<std::string>(std::move(out), err);
  return out;
}

}  // namespace velmar::provider
