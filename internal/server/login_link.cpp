/*
 * Asks the running daemon for a login code and returns the web address that carries it. The
 * daemon's state file gives the address and possibly the token's path; the token then goes into a
 * header of the POST to /v1/login-codes. Each step depends on the one before, and the first that
 * fails ends the call with an error starting with "login link:".
 */
#include "server/login_link.h"

#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "provider/http_client.h"
#include "server/core/daemon_state.h"

namespace velmar::server {

namespace {

// Limits the request to the daemon, so one that hangs does not hold the caller for good.
constexpr std::chrono::seconds kAskTimeout{15};
// At most 65,536 bytes of the answer are read.
constexpr size_t kReplyLimit = 64 * 1024;

// A line end after the token in its file must not reach the header value. Text that is all white
// space becomes empty, which the caller treats as no token.
std::string TrimToken(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

// A daemon listening on every address is reached, and linked, on loopback.
std::string LinkHostPort(const std::string& addr) {
  if (addr.starts_with("0.0.0.0:")) return "127.0.0.1" + addr.substr(7);
  // Here 4 characters go, so "[::]:8080" becomes "[::1]:8080".
  if (addr.starts_with("[::]:")) return "[::1]" + addr.substr(4);
  if (addr.starts_with(":")) return "127.0.0.1" + addr;
  return addr;
}

}  // namespace

base::Result<std::string> FreshLoginLink(const base::Context& ctx, const std::string& home) {
  const std::string state_path = DaemonStatePath(home);
  base::Result<std::string> state_text = base::ReadFile(state_path);
  if (!state_text.ok()) {
    return base::Error::New("login link: no running daemon (" + state_path +
                            " cannot be read; start one with scripts/run.sh)");
  }
  // The order of the tests matters: the text must have parsed to an object before "addr" may be
  // looked up in it.
  base::Result<base::Json> state = base::ParseJson(*state_text);
  if (!state.ok() || !state->is_object() || !(*state)["addr"].is_string() ||
      (*state)["addr"].get<std::string>().empty()) {
    return base::Error::New("login link: " + state_path + " names no daemon address");
  }
  const std::string addr = LinkHostPort((*state)["addr"].get<std::string>());
  // The default path holds only while the state file names no other; an empty or non-text entry
  // there is ignored.
  std::string token_path = DaemonTokenPath(home);
  if (auto it = state->find("auth_token_path"); it != state->end() && it->is_string() && !it->get<std::string>().empty()) {
    token_path = it->get<std::string>();
  }
  // Read, never made: a token made here would not be the running daemon's.
  base::Result<std::string> token = base::ReadFile(token_path);
  if (!token.ok() || TrimToken(*token).empty()) {
    return base::Error::New("login link: the daemon token " + token_path + " cannot be read");
  }

  provider::HttpClientOptions options;
  options.timeout = kAskTimeout;
  options.direct = true;
  provider::HttpClient client(options);
  provider::HttpRequest req;
  req.method = "POST";
  req.url = "http://" + addr + "/v1/login-codes";
  req.headers = {{"X-Velmar-Local-Token", TrimToken(*token)}};
  base::Result<std::unique_ptr<provider::HttpStream>> reply = client.Open(ctx, req);
  if (!reply.ok()) {
    return base::Error::New("login link: the daemon at " + addr + " does not answer (" + reply.error().Message() + ")");
  }
  // Read before the status is checked, because the error for a refusal quotes the body.
  base::Result<std::string> body = (*reply)->ReadCapped(kReplyLimit);
  if (!body.ok()) return base::Error::Wrap("login link: reading the daemon's answer", body.error());
  if ((*reply)->status() != 200) {
    return base::Error::New("login link: the daemon at " + addr + " answered " + (*reply)->status_text() + ": " +
                            TrimToken(*body));
  }
  base::Result<base::Json> answer = base::ParseJson(*body);
  if (!answer.ok() || !answer->is_object() || !(*answer)["code"].is_string()) {
    return base::Error::New("login link: the daemon at " + addr + " gave no login code");
  }
  // The code stands after the "#", a part that browsers keep to themselves and do not send with
  // the page request.
  return "http://" + addr + "/#velmar-login=" + (*answer)["code"].get<std::string>();
}

}  // namespace velmar::server
