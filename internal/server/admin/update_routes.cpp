/*
 * Passes questions about the newest release on to a configured service and keeps the chosen update
 * channel in a small JSON file under the home folder. For a release query the handler fills in a
 * request, ReleaseClient checks the base address, fetches the answer and rebuilds the manifest
 * from known fields, and the handler turns error kinds into short codes. The channel routes go
 * through LoadUpdateChannel and SaveUpdateChannel, and a saved channel becomes the default of
 * later release queries. The handlers keep a reference to the services, which must outlive them.
 */
#include "server/admin/update_routes.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/product_version.h"
#include "httpserver/request.h"
#include "provider/http_client.h"
#include "server/core/daemon_state.h"
#include "server/core/http_replies.h"

namespace velmar::server::admin {

namespace {

constexpr std::chrono::seconds kReleaseTimeout{15};
constexpr size_t kManifestReadLimit = 1 << 20;
// An error answer is read for its short code alone, so 65,536 bytes do, against 1,048,576 for a
// manifest.
constexpr size_t kErrorBodyReadLimit = 64 * 1024;

std::string UpdateChannelPath(const std::string& home_dir) {
  return (std::filesystem::path(home_dir) / ".velmar" / "update-channel.json").string();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: tolower is undefined for a negative char, which bytes
  // above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopbackHost(const boost::urls::url_view& u) {
  // The dotted form only: a name such as 127.0.0.1.example is no address.
  if (u.host_type() == boost::urls::host_type::ipv4) {
    const boost::urls::ipv4_address ip = u.host_ipv4_address();
    return ip.to_string() == std::string_view(u.encoded_host().data(), u.encoded_host().size()) &&
           ip.to_bytes()[0] == 127;
  }
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().is_loopback();
  return Lower(std::string_view(u.encoded_host().data(), u.encoded_host().size())) == "localhost";
}

// JSON answers of these routes name their character set.
void WriteUpdateJSON(httpserver::ResponseWriter& rw, int status, std::string_view json_text) {
  rw.Header().Set("Content-Type", "application/json; charset=utf-8");
  rw.WriteHeader(status);
  // json_text must be serialized JSON already; the caller's text is not checked here.
  std::string body = base::EscapeHTMLInJSON(json_text);
  body += '\n';
  rw.Write(body);
}

// Gives a body such as {"error":"invalid_update_channel"}, a code for programs to test, where
// WriteError takes a message.
void WriteUpdateErrorCode(httpserver::ResponseWriter& rw, int status, const std::string& code) {
  base::OrderedJson j = base::OrderedJson::object();
  j["error"] = code;
  WriteUpdateJSON(rw, status, base::Dump(j));
}

// A missing key, a null and a value of another type all read as "", so a caller cannot tell them
// apart. Callers make sure first that j is an object.
std::string TextMember(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The manifest in its own field order, whatever else the service sent.
base::Result<std::string> DecodeManifest(std::string_view body) {
  base::Json j = VELMAR_TRY(base::ParseJson(body));
  if (!j.is_object()) return base::Error::New("release manifest: not an object");
  // The ordered object keeps the order of the assignments below. Unknown fields are dropped, and a
  // version sent as the number 2 becomes "".
  base::OrderedJson out = base::OrderedJson::object();
  out["version"] = TextMember(j, "version");
  out["notes"] = TextMember(j, "notes");
  out["pub_date"] = TextMember(j, "pub_date");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || platforms->is_null()) {
    // A missing list and an explicit null are both answered as null; an empty object stays an
    // empty object.
    out["platforms"] = nullptr;
  } else if (!platforms->is_object()) {
    return base::Error::New("release manifest: platforms is not an object");
  } else {
    base::OrderedJson list = base::OrderedJson::object();
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      // One malformed entry fails the whole manifest instead of being left out. A sound one is cut
      // to two fields: {"url":"u","size":3} becomes {"signature":"","url":"u"}.
      if (!it->is_object()) return base::Error::New("release manifest: platform " + it.key() + " is not an object");
      base::OrderedJson p = base::OrderedJson::object();
      p["signature"] = TextMember(*it, "signature");
      p["url"] = TextMember(*it, "url");
      list[it.key()] = std::move(p);
    }
    out["platforms"] = std::move(list);
  }
  return base::Dump(out);
}

}  // namespace

// Checks the configured base address, then builds the query address from its scheme, host and
// port. A refusal carries kErrDisallowedServerURL, which the handler tells apart from a failed
// call.
base::Result<std::string> ReleaseClient::LatestUpdateURL(const LatestUpdateRequest& req) const {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(base_url_.data(), base_url_.size()));
  // Boost.URL 1.81 reads "127.0.0.1.example" as 127.0.0.1 and a path that
  // does not start with "/"; such an address is refused.
  if (!parsed || parsed->encoded_host().empty() ||
      (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')) {
    return base::Error::Of(kErrDisallowedServerURL, "update: base url is not an absolute address");
  }
  const std::string scheme = Lower(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (!(scheme == "https" || (scheme == "http" && IsLoopbackHost(*parsed))) || parsed->has_userinfo()) {
    return base::Error::Of(kErrDisallowedServerURL, "update: base url must be https (or http on loopback)");
  }
  // The parsed view points into base_url_; editing needs a copy that owns its text.
  boost::urls::url u(*parsed);
  u.set_path("/api/update/latest");
  u.remove_query();
  u.remove_fragment();
  // A view that writes through to u, so the values are appended, and encoded, before the buffer is
  // copied out.
  auto params = u.params();
  params.append({"arch", req.arch});
  params.append({"channel", req.channel});
  if (!req.current_version.empty()) params.append({"current_version", req.current_version});
  params.append({"platform", req.platform});
  return std::string(u.buffer());
}

// Has three outcomes: an empty optional when the service has no update, the manifest text, or an
// error. service may be null when the caller does not need the status and code.
base::Result<std::optional<std::string>> ReleaseClient::LatestUpdate(const base::Context& ctx,
                                                                     const LatestUpdateRequest& req,
                                                                     ReleaseServiceError* service) const {
  provider::HttpRequest call;
  call.method = "GET";
  call.url = VELMAR_TRY(LatestUpdateURL(req));
  call.headers = {{"Accept", "application/json"}};
  provider::HttpClient client(kReleaseTimeout);
  std::unique_ptr<provider::HttpStream> reply = VELMAR_TRY(client.Open(ctx, call));
  const int status = reply->status();
  // Must come before the range test: 204 lies within 200 to 299 but has no body to decode.
  if (status == 204) return std::optional<std::string>();
  if (status < 200 || status > 299) {
    // An error answer of the service names its code as {"error": "..."};
    // anything else counts as the service being unavailable.
    base::Result<std::string> body = reply->ReadCapped(kErrorBodyReadLimit);
    // A body that cannot be read or parsed is no failure of its own; it falls through to the
    // general error below.
    if (body.ok()) {
      if (base::Result<base::Json> j = base::ParseJson(*body); j.ok() && j->is_object()) {
        std::string code = TextMember(*j, "error");
        if (!code.empty()) {
          // Filled together with kErrReleaseService and on no other path, so a caller may read it
          // for that kind alone. A 404 with {"error":"no_release"} gives {404, "no_release"}.
          if (service != nullptr) *service = {status, code};
          return base::Error::Of(kErrReleaseService, "update: release service answered " + std::to_string(status) +
                                                         ": " + code);
        }
      }
    }
    // Carries no special kind, which is how the handler comes to answer homepage_unavailable.
    return base::Error::New("update: release service answered " + std::to_string(status));
  }
  std::string body = VELMAR_TRY(reply->ReadCapped(kManifestReadLimit));
  return std::optional<std::string>(VELMAR_TRY(DecodeManifest(body)));
}

// Reports no failure: a missing, unreadable or damaged file reads as "", meaning that no channel
// is stored, and the callers fall back to "stable".
std::string LoadUpdateChannel(const std::string& home_dir) {
  if (home_dir.empty()) return "";
  base::Result<std::string> text = base::ReadRegularFile(UpdateChannelPath(home_dir));
  if (!text.ok()) return "";
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return "";
  std::string channel = TextMember(*j, "channel");
  // Other text in the file counts as no choice, so an edited file cannot bring in a third channel.
  return channel == "stable" || channel == "beta" ? channel : "";
}

// Stores the channel as given; checking its value is up to the caller, as the PUT handler does.
base::Error SaveUpdateChannel(const std::string& home_dir, const std::string& channel) {
  if (home_dir.empty()) return base::Error::New("update channel: no home folder");
  const std::string path = UpdateChannelPath(home_dir);
  // On a first save the .velmar folder may not exist yet.
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(std::filesystem::path(path).parent_path().string()), "update channel");
  base::OrderedJson j = base::OrderedJson::object();
  j["channel"] = channel;
  VELMAR_RETURN_IF_ERROR_WRAP(base::WriteFileAtomic(path, base::Dump(j) + "\n"), "update channel");
  return {};
}

httpserver::Handler HandleLatestUpdate(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // Picks the first non-empty value. The whole list is built before the call, so the channel
    // file is read even when the query names a channel.
    auto first = [](std::initializer_list<std::string> values) {
      for (const std::string& v : values) {
        if (!v.empty()) return v;
      }
      return std::string();
    };
    LatestUpdateRequest in;
    // With no channel in the query and "beta" stored, the request asks for beta; with neither, for
    // stable.
    in.channel = first({req.QueryValue("channel"), LoadUpdateChannel(deps.home_dir), "stable"});
    in.platform = first({req.QueryValue("platform"), "darwin"});
    in.arch = first({req.QueryValue("arch"), "arm64"});
    in.current_version = first({req.QueryValue("current_version"), std::string(base::ProductVersion())});
    // Read again on each request. A variable that is set but empty counts as not set.
    const char* base_url = std::getenv("VELMAR_UPDATE_BASE_URL");
    if (base_url == nullptr || *base_url == '\0') {
      WriteUpdateErrorCode(rw, 502, "homepage_unavailable");
      return;
    }
    ReleaseServiceError service;
    base::Result<std::optional<std::string>> manifest =
        ReleaseClient(base_url).LatestUpdate(req.Context(), in, &service);
    if (!manifest.ok()) {
      if (manifest.error().Is(kErrReleaseService)) {
        // The service's own status and code are passed on; the other failures become a 502 with a
        // code chosen here.
        WriteUpdateErrorCode(rw, service.status, service.code);
      } else if (manifest.error().Is(kErrDisallowedServerURL)) {
        WriteUpdateErrorCode(rw, 502, "disallowed_server_url");
      } else {
        WriteUpdateErrorCode(rw, 502, "homepage_unavailable");
      }
      return;
    }
    if (!manifest->has_value()) {
      rw.WriteHeader(204);
      return;
    }
    // The first star opens the result, the second the optional, so both checks above have to come
    // first.
    WriteUpdateJSON(rw, 200, **manifest);
  };
}

httpserver::Handler HandleGetUpdateChannel(AdminServices& deps) {
  return [&deps](httpserver::Request&, httpserver::ResponseWriter& rw) {
    std::string channel = LoadUpdateChannel(deps.home_dir);
    base::OrderedJson j = base::OrderedJson::object();
    // Indexing creates the inner object: {"update":{"channel":"stable"}}. The fallback matches the
    // one of the release query, so clients see the channel it would use.
    j["update"]["channel"] = channel.empty() ? "stable" : channel;
    WriteUpdateJSON(rw, 200, base::Dump(j));
  };
}

httpserver::Handler HandlePutUpdateChannel(AdminServices& deps) {
  return [&deps](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    // An empty body does not decode here (it is no JSON value).
    base::Result<base::Json> body = base::ParseJson(req.Body());
    if (!body.ok()) {
      WriteError(rw, 400, "bad request: " + body.error().Message());
      return;
    }
    if (!body->is_object()) {
      WriteError(rw, 400, std::string("bad request: json: cannot unmarshal ") + body->type_name() + " into object");
      return;
    }
    std::string channel;
    // A missing or null channel stays "" and is refused below as invalid_update_channel, while a
    // number gets the message about types.
    if (auto it = body->find("channel"); it != body->end() && !it->is_null()) {
      if (!it->is_string()) {
        WriteError(rw, 400, std::string("bad request: json: cannot unmarshal ") + it->type_name() +
                                " into field channel of type string");
        return;
      }
      channel = it->get<std::string>();
    }
    // The match is exact, so "Beta" is refused. It has to stand before the save, which writes
    // whatever it is given.
    if (channel != "stable" && channel != "beta") {
      WriteUpdateErrorCode(rw, 400, "invalid_update_channel");
      return;
    }
    // Also reached when no home folder is known, which SaveUpdateChannel reports as an error.
    if (base::Error err = SaveUpdateChannel(deps.home_dir, channel)) {
      WriteError(rw, 500, err.Message());
      return;
    }
    base::OrderedJson j = base::OrderedJson::object();
    j["update"]["channel"] = channel;
    WriteUpdateJSON(rw, 200, base::Dump(j));
  };
}

std::span<const RouteRow<AdminServices>> UpdateRoutes() {
  // Static because the returned span points into the table, which must outlive the call.
  static constexpr RouteRow<AdminServices> kRows[] = {
      {.method = "GET", .pattern = "/v1/update/latest", .scope = AuthScope::kObserve, .make = HandleLatestUpdate},
      {.method = "GET", .pattern = "/v1/update/channel", .scope = AuthScope::kObserve, .make = HandleGetUpdateChannel},
      {.method = "PUT",
       .pattern = "/v1/update/channel",
       .scope = AuthScope::kControl,
       .make = HandlePutUpdateChannel,
       .max_body_bytes = 1 << 20},
  };
  return kRows;
}

}  // namespace velmar::server::admin
