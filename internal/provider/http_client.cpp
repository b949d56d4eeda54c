#include "provider/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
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

}  // namespace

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
  std::vector<std::pair<std::string, std::string>> reply_headers;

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
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return base::Error::New(base::ToValidUTF8(text));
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
      curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
    if (!done || result == CURLE_OK) return base::Error();
    if (result == CURLE_ABORTED_BY_CALLBACK) return EndedError();
    return base::Error();  // transport errors surface once the buffered bytes are read
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout.count() <= 0 ? std::chrono::milliseconds(kDefaultTimeout) : timeout),
      shared_(std::make_unique<Shared>()) {
  GlobalInitHttp();
}

HttpClient::~HttpClient() = default;

base::Result<std::unique_ptr<HttpStream>> HttpClient::Open(const base::Context& ctx, const HttpRequest& req) const {
  auto st = std::make_unique<HttpStream::State>();
  st->parent = ctx;
  st->call = base::WithTimeout(ctx, timeout_);
  st->method = req.method;
  st->url = req.url;
  st->body = req.body;
  std::string prefix = fmt::format("{} {}", MethodTitle(req.method), base::Quote(req.url));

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
  std::string proxy = detail::ProxyForURL(st->url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" = direct; curl's own env look-up is bypassed
  std::string no_proxy = detail::NoProxyList();
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (shared_->share) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);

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

  HttpStream::State* raw = st.get();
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
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(st)));
}

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::~HttpStream() = default;

int HttpStream::status() const { return state_->status; }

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
