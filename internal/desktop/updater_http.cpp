/*
 * Performs a GET over libcurl and walks redirects itself, so that an address is checked before it
 * is asked. UpdateHttpFetch makes a new curl handle for each hop and gives both callbacks one
 * UpdateTransfer: UpdateHeaderLine decides at the end of the headers whether the body is wanted,
 * and UpdateBodyChunk then counts the bytes and passes them on. A callback stops the transfer by
 * returning 0 and leaves its reason in stop_reason, which is reported ahead of curl's own text.
 * The address helpers use curl's URL parser, the same library that makes the request.
 */
#include "desktop/updater_http.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "base/url_redaction.h"

namespace velmar::desktop {

namespace {

constexpr int kMaxUpdateRedirects = 5;

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A missing part and a failed lookup both read as "". The text belongs to curl, so it is copied
// and released with curl_free.
std::string UrlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

bool LoopbackHostText(const std::string& host) {
  if (host == "[::1]") return true;
  // A dotted IPv4 address in 127.0.0.0/8, digits and dots only.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// Where an update answer's transfer stands; the callbacks' shared state.
struct UpdateTransfer {
  CURL* easy = nullptr;
  const UpdateHttpGet* get = nullptr;
  bool headers_done = false;
  bool body_wanted = false;  // a 2xx answer: its body is the caller's
  bool started = false;
  uint64_t received = 0;
  std::string stop_reason;
};

size_t UpdateHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<UpdateTransfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim answer; the real one follows
    t->headers_done = true;
    t->body_wanted = status >= 200 && status <= 299;
    if (t->body_wanted) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0 && static_cast<uint64_t>(length) > t->get->max_bytes) {
        t->stop_reason = "announced size over the limit";
        // Returning less than was passed in makes curl abort, here before any of the body is read.
        return 0;
      }
    }
  }
  return n;
}

size_t UpdateBodyChunk(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<UpdateTransfer*>(user);
  size_t n = size * count;
  // Claiming the bytes as taken lets the transfer finish, so the status can still be reported.
  if (!t->body_wanted || n == 0) return n;  // redirect and error bodies are dropped
  // Set by the first non-empty chunk, so a 2xx answer with an empty body calls neither on_start
  // nor on_chunk.
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<uint64_t> announced;
    if (length >= 0) announced = static_cast<uint64_t>(length);
    if (t->get->on_start && !t->get->on_start(announced)) {
      t->stop_reason = "stopped";
      return 0;
    }
  }
  // An answer without Content-Length passes the header check, so the bytes are counted as well.
  // The test comes before on_chunk, which therefore gets nothing beyond the cap.
  t->received += n;
  if (t->received > t->get->max_bytes) {
    t->stop_reason = "size over the limit";
    return 0;
  }
  if (t->get->on_chunk && !t->get->on_chunk(data, n)) {
    if (t->stop_reason.empty()) t->stop_reason = "stopped";
    return 0;
  }
  return n;
}

}  // namespace

std::string UpdateUrlProblem(std::string_view url, bool allow_loopback_http) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return "out of memory";
  std::string text(url);
  // No guessing of a scheme and none but the two web ones.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return curl_url_strerror(rc);
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if (!UrlPart(u.get(), CURLUPART_USER).empty() || !UrlPart(u.get(), CURLUPART_PASSWORD).empty()) {
    return "address with user information";
  }
  if (host.empty()) return "empty host";
  if (scheme == "https") return "";
  if (scheme == "http" && allow_loopback_http && LoopbackHostText(host)) return "";
  return "address is not https";
}

std::string UpdateUrlOrigin(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return "";
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  std::string scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || port == nullptr) return "";
  std::string port_text(port);
  curl_free(port);
  if (scheme.empty() || host.empty()) return "";
  std::string out = scheme + "://" + host + ":" + port_text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string UpdateUrlFileName(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return "";
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || path == nullptr) return "";
  std::string p(path);
  curl_free(path);
  // The path is already decoded, so an encoded slash separates too: "/a/b%2Fc" gives "c".
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

base::Result<UpdateHttpAnswer> UpdateHttpFetch(const UpdateHttpGet& get) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string url = get.url;
  for (int hop = 0;; ++hop) {
    if (std::string problem = UpdateUrlProblem(url, get.allow_loopback_http); !problem.empty()) {
      return base::Error::New(problem);
    }
    std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
    if (!easy) return base::Error::New("cannot start a request");
    // curl keeps a pointer to this list, not a copy, so it has to live until the transfer ends.
    std::unique_ptr<curl_slist, CurlSlistFree> headers(
        curl_slist_append(nullptr, ("Accept: " + get.accept).c_str()));
    UpdateTransfer t;
    t.easy = easy.get();
    t.get = &get;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Fetches may run on several threads, and curl's signal-based timeouts do not suit that.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(get.connect_timeout.count()));
    if (get.total_timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(get.total_timeout.count()));
    if (get.stall_time.count() > 0) {
      // curl's low-speed check is an average over the period.
      long per_second = (get.stall_bytes + get.stall_time.count() - 1) / get.stall_time.count();
      // Rounded up: 1000 bytes in 30 seconds becomes 34 a second. A limit of 0 would switch curl's
      // check off, hence at least 1.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, per_second < 1 ? 1L : per_second);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(get.stall_time.count()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, UpdateHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, UpdateBodyChunk);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
      // When a callback stopped the transfer, curl only knows that a write failed; the recorded
      // reason says why.
      if (!t.stop_reason.empty()) return base::Error::New(t.stop_reason);
      const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return base::Error::New(base::RedactURLsInText(text));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status <= 399) {
      char* location = nullptr;
      // curl gives the target as an absolute address, even for a relative Location. The text
      // belongs to this handle, so it is copied into url before the handle goes at the end of the
      // turn.
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        // Hop 0 is the first request, so hops 0 to 4 may each follow a redirect and the sixth
        // redirect, met at hop 5, is refused.
        if (hop >= kMaxUpdateRedirects) return base::Error::New("too many redirects");
        url = location;
        // Only the origin is named: the rest of the address may carry a
        // credential of the server's making.
        if (std::string problem = UpdateUrlProblem(url, get.allow_loopback_http); !problem.empty()) {
          return base::Error::New(problem);
        }
        if (std::string origin = UpdateUrlOrigin(url); origin != get.redirect_origin) {
          return base::Error::New("redirect to another origin refused (" + origin + ")");
        }
        continue;
      }
    }
    return UpdateHttpAnswer{status};
  }
}

}  // namespace velmar::desktop
