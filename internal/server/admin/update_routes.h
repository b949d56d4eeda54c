// The update check: a client of the release service that asks for the
// latest release of a channel, the routes GET /v1/update/latest,
// GET and PUT /v1/update/channel, and the stored channel preference
// (<home>/.velmar/update-channel.json, 0600).
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/response.h"
#include "server/admin/admin_services.h"
#include "server/core/route_table.h"

namespace velmar::server::admin {

struct LatestUpdateRequest {
  std::string channel;
  std::string platform;
  std::string arch;
  std::string current_version;
};

// The release service refused the call with an error code of its own.
inline const base::ErrorKind kErrReleaseService{"release service error"};
// The configured base address is neither https nor http on loopback.
inline const base::ErrorKind kErrDisallowedServerURL{"disallowed server url"};

struct ReleaseServiceError {
  int status = 0;
  std::string code;
};

class ReleaseClient {
 public:
  explicit ReleaseClient(std::string base_url) : base_url_(std::move(base_url)) {}

  // The manifest as compact JSON, or nullopt when the service has no update
  // (204). A service error answer fails with kErrReleaseService and fills
  // *service when given.
  base::Result<std::optional<std::string>> LatestUpdate(const base::Context& ctx, const LatestUpdateRequest& req,
                                                        ReleaseServiceError* service = nullptr) const;
  // The address asked, or an error of kind kErrDisallowedServerURL.
  base::Result<std::string> LatestUpdateURL(const LatestUpdateRequest& req) const;

 private:
  std::string base_url_;
};

// The stored channel ("" when unset or unreadable) and its atomic write.
std::string LoadUpdateChannel(const std::string& home_dir);
base::Error SaveUpdateChannel(const std::string& home_dir, const std::string& channel);

// The release service's base address comes from VELMAR_UPDATE_BASE_URL.
httpserver::Handler HandleLatestUpdate(AdminServices& deps);
httpserver::Handler HandlePutUpdateChannel(AdminServices& deps);
// The stored channel, "stable" while none is stored, in the answer form of the PUT.
httpserver::Handler HandleGetUpdateChannel(AdminServices& deps);
std::span<const RouteRow<AdminServices>> UpdateRoutes();

}  // namespace velmar::server::admin
